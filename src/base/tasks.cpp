#include "base/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

namespace base {

struct taskOwner::shared {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  size_t running = 0;  // mu
};

namespace {

// The threads of tasks that outlived their owner's bound. Never destroyed (a static vector would
// join them at exit and hang it): the process exit ends them.
std::mutex gLeftMu;
std::vector<std::jthread>* gLeftToExit = new std::vector<std::jthread>();

void leaveToProcessExit(std::jthread thread) {
  std::lock_guard lock(gLeftMu);
  gLeftToExit->push_back(std::move(thread));
}

}  // namespace

taskOwner::taskOwner() : shared_(std::make_shared<shared>()) {}

taskOwner::~taskOwner() { close(kTaskEndBound); }

void taskOwner::reapEnded() {
  const auto self = std::this_thread::get_id();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->ended && it->thread.get_id() != self) {
      // Its function has returned: the join only collects the thread.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool taskOwner::start(task t) {
  std::lock_guard lock(shared_->mu);
  if (closing_) return false;
  reapEnded();
  auto ended = std::make_shared<bool>(false);
  ++shared_->running;
  tasks_.push_back(entry{std::jthread([s = shared_, ended, t = std::move(t)]() mutable {
                           {
                             // What the task holds is released before it counts as ended.
                             task run = std::move(t);
                             run(s->stop.get_token());
                           }
                           std::lock_guard done(s->mu);
                           *ended = true;
                           --s->running;
                           s->cv.notify_all();
                         }),
                         ended});
  return true;
}

size_t taskOwner::close(std::chrono::milliseconds bound) {
  std::vector<std::function<void()>> onStop;
  {
    std::lock_guard lock(shared_->mu);
    if (closing_) return 0;
    closing_ = true;
    shared_->stop.request_stop();
    onStop = std::move(onStop_);
    onStop_.clear();
  }
  // Outside the lock: what they end may start or end tasks of this owner.
  for (const auto& f : onStop) f();
  std::list<entry> tasks;
  {
    std::unique_lock lock(shared_->mu);
    // A task that closes its own owner does not wait for itself.
    const auto self = std::this_thread::get_id();
    size_t own = 0;
    for (const entry& e : tasks_) {
      if (!*e.ended && e.thread.get_id() == self) ++own;
    }
    shared_->cv.wait_for(lock, bound, [&] { return shared_->running <= own; });
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  const auto self = std::this_thread::get_id();
  size_t left = 0;
  for (entry& e : tasks) {
    bool ended;
    {
      std::lock_guard lock(shared_->mu);
      ended = *e.ended;
    }
    if (e.thread.get_id() == self) {
      // The calling task itself: it ends as soon as it returns, but cannot join itself.
      leaveToProcessExit(std::move(e.thread));
    } else if (ended) {
      e.thread.join();
    } else {
      ++left;
      leaveToProcessExit(std::move(e.thread));
    }
  }
  return left;
}

void taskOwner::onStop(std::function<void()> onStopped) {
  {
    std::lock_guard lock(shared_->mu);
    if (!closing_) {
      onStop_.push_back(std::move(onStopped));
      return;
    }
  }
  onStopped();
}

std::stop_token taskOwner::stopToken() const { return shared_->stop.get_token(); }

size_t taskOwner::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

bool sleepFor(std::stop_token stop, std::chrono::milliseconds duration) {
  // Slices short enough that a window's end does not wait for them, long enough to cost nothing.
  constexpr std::chrono::milliseconds kSlice{10};
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
}

}  // namespace base

#include "base/tasks.h"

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
  std::list<entry> tasks;
  {
    std::unique_lock lock(shared_->mu);
    if (closing_) return 0;
    closing_ = true;
    shared_->stop.request_stop();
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

std::stop_token taskOwner::stopToken() const { return shared_->stop.get_token(); }

size_t taskOwner::running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

bool sleepFor(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing but the stop request (or the time) ends the wait.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace base

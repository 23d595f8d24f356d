// base: the owner of a group of background tasks — one per window run, one for the agent channel —
// and the wait that a stop request cuts short.
//
// Each task runs on a std::jthread of its own and receives the owner's stop token. Nothing is ever
// left to run unowned: the owner keeps every thread until it is joined. `close` asks every task to
// stop (the token), refuses new ones, and waits for the running ones up to a bound. A task still
// running then (one blocked in something the token does not reach: a download, the install gate, a
// question nobody answers) is not waited for any longer: it is handed over to the process, which
// keeps its thread without ever joining it, and the process's end (base::endProcess, base/process.h)
// ends it. That end destroys nothing first, so such a task never meets a destroyed static (the clock
// behind base::now, the test settings). So the end of a window or of the channel takes at most the
// bound, and a task that ends in time is joined before its owner's end returns.
//
// What a task waits on that the token does not wake (a loop's own condition, a server's signal) is
// ended by a function given to onStop. std::stop_callback is not used anywhere: with this toolchain's
// library its destructor, when the callback runs on the stopping thread at that moment, waits on a
// semaphore whose release it can miss, and the task then never ends. For the same reason sleepFor
// looks at the token every few milliseconds instead of waiting on it.
//
// Threads: every member may be called from any thread, from one of the owner's own tasks too (a task
// that drops the last reference to its owner, or starts a sibling). A task started on a closed owner
// does not run. Nothing here fails; a task must not throw (an exception that leaves it ends the
// process, as on any thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace base {

// How long the end of a window run or of the agent channel waits for its tasks.
inline constexpr std::chrono::milliseconds kTaskEndBound{3000};

class taskOwner {
 public:
  using task = std::function<void(std::stop_token)>;

  taskOwner();
  // close(kTaskEndBound), unless closed already.
  ~taskOwner();
  taskOwner(const taskOwner&) = delete;
  taskOwner& operator=(const taskOwner&) = delete;

  // Runs the task on a thread of its own with the owner's stop token; true when it started. False,
  // and the task is dropped without running, once close has begun.
  bool start(task t);

  // Asks every task to stop, refuses later starts and waits up to `bound` for the running tasks
  // (a task calling this does not wait for itself). Returns how many were still running: those are
  // left to the process exit. Only the first call waits; later calls return 0 at once.
  size_t close(std::chrono::milliseconds bound);

  // Runs `onStopped` on the thread that closes the owner, right after the stop was requested and
  // before close waits for the tasks; at once on the calling thread when close has begun already.
  void onStop(std::function<void()> onStopped);

  // The token every task receives; stop is requested by close.
  std::stop_token stopToken() const;
  // Tasks started and not yet ended (also those left to the process exit).
  size_t running() const;

 private:
  struct shared;
  struct entry {
    std::jthread thread;
    std::shared_ptr<bool> ended;  // shared_->mu
  };
  // Joins the tasks that have ended (never the calling thread's own); shared_->mu held.
  void reapEnded();

  std::shared_ptr<shared> shared_;
  std::list<entry> tasks_;  // shared_->mu
  std::vector<std::function<void()>> onStop_;  // shared_->mu
  bool closing_ = false;    // shared_->mu
};

// Waits for the duration unless a stop is requested on the token first: true when the whole time
// passed, false (within a few milliseconds) when the stop came.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds duration);

}  // namespace base

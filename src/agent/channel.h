// agent: the pipe server of the agent channel, which the running game client asks for status, plans,
// module installs and verification.
//
// `agentChannel` starts the server (`serve`) and stops it (`suspend`). The server serves the pipe of
// its environment and session (agentPipeName): one accepting task that always keeps one instance
// waiting for the next client, one stopper task that wakes the accepting task by dialling the pipe
// when a stop is asked for, and per connection a request task (reads one request line, checks it,
// hands it to the request handler the caller supplied) and a writer task that writes the handler's
// events in order from a queue of 64. Sending never blocks: a progress event that finds the queue
// full is dropped, while any other event (plan, done, error: the answer) takes the place of the oldest
// waiting progress event. The writer closes the connection once the queue is finished and empty.
//
// Uses win/pipe.h for the pipe, agent/protocol.h for the lines, and the state file (model/state.h) for
// the failure note. `serve` and `suspend` may be called from any thread; the request handler runs on
// the connection's task, several at once for several clients; an agentSender may be used from any
// thread. Every task of the channel (the accepting task, the stopper, the request and writer tasks)
// belongs to the channel's task owner (base/tasks.h): the channel's end stops the server, asks the
// tasks to stop and waits for them within base::kTaskEndBound; a request still running then (a module
// install, a client that stopped reading) is left to the process exit. Failures of the server reach the
// caller's `unavailable` callback; nothing here throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/protocol.h"
#include "base/error.h"
#include "base/tasks.h"
#include "model/env.h"
#include "win/handle.h"
#include "win/pipe.h"

namespace agent {

// A one-way signal: closed once (later closes do nothing), then seen as closed by every waiter.
class agentSignal {
 public:
  agentSignal() = default;
  agentSignal(const agentSignal&) = delete;
  agentSignal& operator=(const agentSignal&) = delete;
  void close();
  bool isClosed() const;
  // True when the signal is closed within the time-out.
  bool wait(std::chrono::milliseconds timeout) const;
  // Waits until one of the two is closed; the one that was seen closed (the first when both are).
  static const agentSignal& waitAny(const agentSignal& a, const agentSignal& b);

 private:
  struct waker {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  void addWaker(waker* w) const;
  void removeWaker(waker* w) const;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  mutable std::vector<waker*> wakers_;
};

// The pipe's name is held by another program: the first instance could not be made within the retry.
inline constexpr base::Sentinel errAgentPipeTaken{"имя канала занято другой программой"};

// How many events wait for the writer at most; a further event is dropped.
inline constexpr size_t kSenderQueueEvents = 64;

// The sending end of one connection, shared by the request handler (and whatever it hands it to,
// such as a progress relay) and the connection's writer task. Copies refer to the same queue.
class agentSender {
 public:
  agentSender() = default;
  // Queues the event. With 64 events waiting a progress event is dropped, and any other event replaces
  // the oldest waiting progress event; after finish everything is dropped. Never blocks.
  void send(agentEvent event) const;
  // Sends an "error" event with the text, the code and the module (when known).
  void fail(std::string text, std::string_view code, std::string module = {}) const;
  // Closes the queue; the writer writes what is queued and then closes the connection. Only the
  // first call counts.
  void finish() const;
  // True when the writer has ended within the time-out.
  bool waitFlushed(std::chrono::milliseconds timeout) const;

 private:
  struct state;
  explicit agentSender(std::shared_ptr<state> s) : s_(std::move(s)) {}
  friend agentSender newAgentSender(base::taskOwner& tasks, std::shared_ptr<win::PipeFile> connection);
  std::shared_ptr<state> s_;
};

// Makes the queue of a connection and starts its writer task, which owns closing the connection, on
// the owner. When the owner has ended there is no writer: the connection is closed at once and every
// event is dropped.
agentSender newAgentSender(base::taskOwner& tasks, std::shared_ptr<win::PipeFile> connection);

// Handles one accepted request: sends its events through the sender and returns when it is done
// with them (the server then finishes the sender). Runs on the connection's task with a copy of the
// run's settings.
using agentRequestHandler =
    std::function<void(const agentRequest& request, const agentSender& sender, model::launcherEnv env)>;
// Told the error when the server ends with one (the launcher then goes on without the channel).
using agentUnavailable = std::function<void(const base::Error& err)>;

// "\\.\pipe\zel27-launcher-<environment key>-s<session>".
std::string agentPipeName(const std::string& environment, uint32_t session);

// The controller of the pipe server, one per window run.
class agentChannel {
 public:
  agentChannel(model::launcherEnv env, agentUnavailable unavailable, agentRequestHandler handler);
  agentChannel(const agentChannel&) = delete;
  agentChannel& operator=(const agentChannel&) = delete;
  // Suspends a server that still runs, then ends the channel's tasks within base::kTaskEndBound.
  ~agentChannel();
  // Starts the server task unless one runs (also one that ended by itself with an error: that one
  // counts until suspend). Returns at once.
  void serve();
  // Stops the server task and waits for it up to 3 s; connections already accepted run to their end.
  void suspend();
  // How many server tasks serve has started so far (what a caller sees of "unless one runs").
  uint64_t serversStarted() const;

 private:
  model::launcherEnv env_;
  agentUnavailable unavailable_;
  agentRequestHandler handler_;
  std::mutex mu_;
  std::shared_ptr<agentSignal> stop_;
  std::shared_ptr<agentSignal> done_;
  std::atomic<uint64_t> serversStarted_{0};
  // Shared with the tasks that start further tasks (the accepting loop, the connections).
  std::shared_ptr<base::taskOwner> tasks_ = std::make_shared<base::taskOwner>();
};

std::shared_ptr<agentChannel> newAgentChannel(model::launcherEnv env, agentUnavailable unavailable,
                                              agentRequestHandler handler);

// How long suspend waits for the server task, and how long a first instance is retried.
inline constexpr std::chrono::milliseconds kSuspendWait{3000};
inline constexpr std::chrono::milliseconds kFirstInstanceRetry{3000};
inline constexpr std::chrono::milliseconds kFirstInstanceRetryPause{50};
inline constexpr std::chrono::milliseconds kStopperDialPause{20};

// The accepting loop, whose stopper and connections are tasks of `tasks`; no error when it ended
// because of the stop signal (or the owner's end).
base::Status serveAgent(std::shared_ptr<base::taskOwner> tasks, std::shared_ptr<agentSignal> stop,
                        model::launcherEnv env, agentRequestHandler handler);

// One server instance. A first instance is retried every 50 ms for 3 s (an old server of this name
// may still be closing its instances); the retry ends early, with an empty handle and no error, once
// `stopped` is set. A name still held after that is told as errAgentPipeTaken, with the id of the
// process serving it when it answers: "имя канала … уже занято другой программой (процесс N)".
base::Result<win::Handle> createAgentPipe(const std::string& name, win::pipeInstance which,
                                          const std::atomic<bool>* stopped = nullptr);
// How many times in this process a first instance was refused (its name taken), each retry counted;
// any thread.
uint64_t firstInstanceRefusals();

// One connection, from reading its request to the end of its handler; its writer is a task of `tasks`.
void serveAgentConn(base::taskOwner& tasks, std::shared_ptr<win::PipeFile> connection, model::launcherEnv env,
                    const agentRequestHandler& handler);

// The request line: at most 8192 bytes read, up to and including the first line feed. When the read
// ends early (end of stream, the limit, an error) the bytes so far are the line if they hold anything
// but white space; else the read's error.
base::Result<std::string> readAgentRequestLine(win::PipeFile& connection);

// The note when the pipe cannot be served: a line on standard error and the diagnostic
// "agent_pipe_unavailable" in the state.
void noteAgentUnavailable(const base::Error& err, const model::launcherEnv& env);

}  // namespace agent

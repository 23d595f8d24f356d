#include "agent/channel.h"

#include <algorithm>
#include <deque>
#include <thread>

#include "base/console.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/time.h"
#include "model/state.h"

namespace agent {

namespace {

// Read errors of the request line that are not Windows errors.
const base::Sentinel errRequestEnded{"клиент закрыл канал, не дописав строку запроса"};
const base::Sentinel errRequestTooLong{"строка запроса длиннее 8192 байт"};

constexpr size_t kReadChunk = 4096;

}  // namespace

// --- signals ------------------------------------------------------------------------------------

void agentSignal::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  cv_.notify_all();
  // Under mu_: a waker leaves the list only under mu_, so none is gone while it is told.
  for (waker* w : wakers_) {
    std::lock_guard wl(w->mu);
    w->fired = true;
    w->cv.notify_all();
  }
}

bool agentSignal::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool agentSignal::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

void agentSignal::addWaker(waker* w) const {
  std::lock_guard lock(mu_);
  if (closed_) {
    std::lock_guard wl(w->mu);
    w->fired = true;
  }
  wakers_.push_back(w);
}

void agentSignal::removeWaker(waker* w) const {
  std::lock_guard lock(mu_);
  wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
}

const agentSignal& agentSignal::waitAny(const agentSignal& a, const agentSignal& b) {
  waker w;
  a.addWaker(&w);
  b.addWaker(&w);
  {
    std::unique_lock wl(w.mu);
    w.cv.wait(wl, [&] { return w.fired; });
  }
  a.removeWaker(&w);
  b.removeWaker(&w);
  return a.isClosed() ? a : b;
}

// --- the sender and its writer ----------------------------------------------------------------------

struct agentSender::state {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<agentEvent> events;
  bool closed = false;  // finish ran: nothing more is queued
  agentSignal flushed;
  std::shared_ptr<win::PipeFile> connection;
};

agentSender newAgentSender(base::taskOwner& tasks, std::shared_ptr<win::PipeFile> connection) {
  auto s = std::make_shared<agentSender::state>();
  s->connection = std::move(connection);
  const bool started = tasks.start([s](std::stop_token) {
    bool broken = false;  // a write failed: the client went away; the rest is discarded
    for (;;) {
      agentEvent event;
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return !s->events.empty() || s->closed; });
        if (s->events.empty()) break;
        event = std::move(s->events.front());
        s->events.pop_front();
      }
      if (broken) continue;
      if (!s->connection->write(encodeAgentEvent(std::move(event)))) broken = true;
    }
    s->flushed.close();
    s->connection->close();
  });
  if (!started) {
    // The channel has ended: no writer, so nothing is queued and the connection closes at once.
    s->closed = true;
    s->flushed.close();
    s->connection->close();
  }
  return agentSender(std::move(s));
}

void agentSender::send(agentEvent event) const {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  auto& events = s_->events;
  if (events.size() >= kSenderQueueEvents) {
    // A slow reader may miss progress, never the answer: a plan, "done" or "error" takes the place of
    // the oldest progress event still waiting.
    if (event.kind == kKindProgress) return;
    auto oldest = std::find_if(events.begin(), events.end(), [](const agentEvent& e) { return e.kind == kKindProgress; });
    if (oldest != events.end()) events.erase(oldest);
  }
  events.push_back(std::move(event));
  s_->cv.notify_one();
}

void agentSender::fail(std::string text, std::string_view code, std::string module) const {
  agentEvent e;
  e.kind = std::string(kKindError);
  e.module = std::move(module);
  e.error = std::move(text);
  e.code = std::string(code);
  send(std::move(e));
}

void agentSender::finish() const {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  s_->cv.notify_all();
}

bool agentSender::waitFlushed(std::chrono::milliseconds timeout) const {
  if (!s_) return true;
  return s_->flushed.wait(timeout);
}

// --- names, instances and connections ---------------------------------------------------------------

std::string agentPipeName(const std::string& environment, uint32_t session) {
  return fmt::format("\\\\.\\pipe\\zel27-launcher-{}-s{}", model::environmentKey(environment), session);
}

namespace {
std::atomic<uint64_t> refusedFirstInstances{0};
}  // namespace

uint64_t firstInstanceRefusals() { return refusedFirstInstances.load(); }

base::Result<win::Handle> createAgentPipe(const std::string& name, win::pipeInstance which,
                                          const std::atomic<bool>* stopped) {
  auto h = win::CreateNamedPipe(name, which);
  if (h || which != win::pipeInstance::first) return h;
  ++refusedFirstInstances;
  const auto since = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kFirstInstanceRetryPause);
    // A stop asked for while the name is still taken ends the wait; it is no failure of the channel.
    if (stopped != nullptr && stopped->load()) return win::Handle();
    h = win::CreateNamedPipe(name, which);
    if (h) return h;
    ++refusedFirstInstances;
    if (std::chrono::steady_clock::now() - since >= kFirstInstanceRetry) break;
  }
  // Whoever created the name first serves it: a client of this session would talk to that program.
  if (base::winCode(h.error()) != uint32_t(ERROR_ACCESS_DENIED)) return h;
  std::string who;
  if (auto holder = win::PipeHolderProcessID(name)) who = fmt::format(" (процесс {})", *holder);
  return base::Error::withCauses(fmt::format("имя канала {} уже занято другой программой{}", name, who),
                                 {base::Error(errAgentPipeTaken), h.error()});
}

base::Result<std::string> readAgentRequestLine(win::PipeFile& connection) {
  std::string line;
  char buf[kReadChunk];
  base::Error failure(errRequestTooLong);
  while (line.size() < kMaxRequestBytes) {
    size_t want = std::min(sizeof buf, kMaxRequestBytes - line.size());
    auto got = connection.read(buf, want);
    if (!got) {
      failure = got.error();
      break;
    }
    if (*got == 0) {
      failure = base::Error(errRequestEnded);
      break;
    }
    size_t before = line.size();
    line.append(buf, *got);
    size_t nl = line.find('\n', before);
    if (nl != std::string::npos) {
      line.resize(nl + 1);
      return line;
    }
  }
  if (!base::isBlank(line)) return line;
  return failure;
}

void serveAgentConn(base::taskOwner& tasks, std::shared_ptr<win::PipeFile> connection, model::launcherEnv env,
                    const agentRequestHandler& handler) {
  agentSender sender = newAgentSender(tasks, connection);
  base::onScopeExit finishing{[&] { sender.finish(); }};
  auto line = readAgentRequestLine(*connection);
  if (!line) {
    sender.fail("запрос не прочитан: " + line.error().message(), kCodeBadRequest);
    return;
  }
  auto request = parseAgentRequest(*line);
  if (!request) {
    sender.fail(request.error().message(), kCodeBadRequest);
    return;
  }
  handler(*request, sender, std::move(env));
}

// --- the accepting loop -----------------------------------------------------------------------------

base::Status serveAgent(std::shared_ptr<base::taskOwner> tasks, std::shared_ptr<agentSignal> stop,
                        model::launcherEnv env, agentRequestHandler handler) {
  uint32_t session = TRY(win::CurrentSessionID());
  const std::string name = agentPipeName(env.environment, session);

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<agentSignal>();
  base::onScopeExit ending{[&] { ended->close(); }};

  // The stopper: once asked to stop, it dials the pipe until the loop has ended, so that a loop
  // blocked waiting for a client wakes up and sees the flag.
  // A stopper that cannot start (the channel is ending) leaves nothing to wake: the loop then ends
  // at once, as after a stop.
  const bool stopper = tasks->start([stop, ended, stopped, name](std::stop_token) {
    if (&agentSignal::waitAny(*stop, *ended) == ended.get()) return;
    stopped->store(true);
    while (!ended->isClosed()) {
      auto dialled = win::DialNamedPipe(name);  // closed at once
      if (ended->wait(kStopperDialPause)) break;
    }
  });
  if (!stopper) return {};

  win::Handle instance = TRY(createAgentPipe(name, win::pipeInstance::first, stopped.get()));
  if (!instance) return {};  // stopped while the name was still taken
  for (;;) {
    auto connected = win::ConnectNamedPipe(instance.get());
    if (!connected) {
      instance.reset();
      if (stopped->load()) return {};
      return connected.error();
    }
    if (stopped->load()) return {};  // the stopper's own dial (or a client after the stop): not served
    // The next instance before this client is served, so that one always waits for the next client.
    auto next = createAgentPipe(name, win::pipeInstance::further);
    auto connection = std::make_shared<win::PipeFile>(std::move(instance));
    tasks->start([tasks, connection, env, handler](std::stop_token) { serveAgentConn(*tasks, connection, env, handler); });
    if (!next) return next.error();
    instance = std::move(*next);
  }
}

// --- the controller ---------------------------------------------------------------------------------

agentChannel::agentChannel(model::launcherEnv env, agentUnavailable unavailable, agentRequestHandler handler)
    : env_(std::move(env)), unavailable_(std::move(unavailable)), handler_(std::move(handler)) {
  if (!handler_) base::panic("agentChannel without a request handler");
}

agentChannel::~agentChannel() {
  suspend();
  tasks_->close(base::kTaskEndBound);
}

std::shared_ptr<agentChannel> newAgentChannel(model::launcherEnv env, agentUnavailable unavailable,
                                              agentRequestHandler handler) {
  return std::make_shared<agentChannel>(std::move(env), std::move(unavailable), std::move(handler));
}

void agentChannel::serve() {
  std::lock_guard lock(mu_);
  if (stop_) return;
  stop_ = std::make_shared<agentSignal>();
  done_ = std::make_shared<agentSignal>();
  // The channel's end stops the server as suspend does.
  tasks_->onStop([stop = stop_] { stop->close(); });
  const bool started = tasks_->start([tasks = tasks_, stop = stop_, done = done_, env = env_, unavailable = unavailable_,
                                     handler = handler_](std::stop_token) {
    base::onScopeExit closing{[&] { done->close(); }};
    auto served = serveAgent(tasks, stop, env, handler);
    if (!served && unavailable) unavailable(served.error());
  });
  if (started) ++serversStarted_;
  if (!started) done_->close();
}

uint64_t agentChannel::serversStarted() const { return serversStarted_.load(); }

void agentChannel::suspend() {
  std::shared_ptr<agentSignal> stop, done;
  {
    std::lock_guard lock(mu_);
    stop = std::move(stop_);
    done = std::move(done_);
    stop_.reset();
    done_.reset();
  }
  if (!stop) return;
  stop->close();
  if (!done->wait(kSuspendWait)) {
    (void)base::writeStderr(fmt::format("канал для клиента не закрылся за {}\n", base::formatDuration(kSuspendWait)));
  }
}

// --- the failure note ---------------------------------------------------------------------------------

void noteAgentUnavailable(const base::Error& err, const model::launcherEnv& env) {
  std::string line =
      fmt::format("канал для клиента не поднят: доустановить игру из клиента не получится ({})", err.message());
  (void)base::writeStderr(line + "\n");
  auto loaded = model::ensureState(env);
  if (!loaded) return;
  model::setDiagnostic(loaded->state, "agent_pipe_unavailable", "", line);
  (void)model::saveState(env.rootDir, loaded->state);
}

}  // namespace agent

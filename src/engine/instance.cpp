#include "engine/instance.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/console.h"
#include "engine/handoff.h"
#include "model/env.h"
#include "model/state.h"
#include "win/win.h"

namespace engine {

namespace {

using namespace std::chrono_literals;

// How long a second start waits for the running launcher to confirm that it showed its window.
constexpr auto kShownWait = 2s;
// How long a process started by a self-update restart keeps trying to take the mutex, and how often.
constexpr auto kRestartAcquireWait = 3s;
constexpr auto kAcquireRetry = 100ms;

constexpr const char* kUnavailableText =
    "мьютекс единственного экземпляра не создан: вторая копия загрузчика не будет остановлена";

// The handle of the single-instance mutex this process holds (empty when none). Start-up, the
// self-update pass and the uninstall's stop step reach it at different times; the lock makes that
// safe whatever the order. The handle is never closed on the way out: the system closes it when the
// process ends.
std::mutex gHeldMu;
win::Handle& heldHandle() {
  static win::Handle* h = new win::Handle;
  return *h;
}

// The wait allowance of acquireSingleInstance (instanceAcquireWait).
std::chrono::milliseconds instanceAcquireWait() {
  return selfUpdateAlreadyDone() ? std::chrono::duration_cast<std::chrono::milliseconds>(kRestartAcquireWait)
                                 : std::chrono::milliseconds(0);
}

}  // namespace

std::string singleInstanceName(const model::launcherEnv& env) { return "Local\\zel27-launcher-" + model::environmentKey(env); }
std::string instanceShowMessageName(const model::launcherEnv& env) { return "ZelLauncherShowWindow." + model::environmentKey(env); }
std::string instanceShownEventName(const model::launcherEnv& env) { return "Local\\ZelLauncherShown-" + model::environmentKey(env); }
std::string instanceQuitMessageName(const model::launcherEnv& env) { return "ZelLauncherQuit." + model::environmentKey(env); }
std::string instanceRestartWindowEventName(const model::launcherEnv& env) {
  return "Local\\ZelLauncherRestartWindow-" + model::environmentKey(env);
}

acquireOutcome acquireSingleInstance(const model::launcherEnv& env) {
  const std::string name = singleInstanceName(env);
  // The allowance is waiting time, not a time the program compares with stored data: the steady
  // clock measures it.
  const auto deadline = std::chrono::steady_clock::now() + instanceAcquireWait();
  for (;;) {
    win::createdMutex m = win::CreateMutex(name);
    if (!m.handle) {
      noteSingleInstanceUnavailable(env);
      return acquireOutcome::held;
    }
    if (!m.alreadyExisted) {
      std::lock_guard lock(gHeldMu);
      heldHandle() = std::move(m.handle);
      return acquireOutcome::held;
    }
    m.handle.reset();  // the other launcher's mutex: let go of it at once
    if (std::chrono::steady_clock::now() >= deadline) {
      return notifyRunningInstance(env) ? acquireOutcome::shown : acquireOutcome::notShown;
    }
    std::this_thread::sleep_for(kAcquireRetry);
  }
}

bool claimSingleInstanceQuietly(const model::launcherEnv& env) {
  win::createdMutex m = win::CreateMutex(singleInstanceName(env));
  if (!m.handle) {
    noteSingleInstanceUnavailable(env);
    return true;
  }
  if (m.alreadyExisted) return false;  // the handle closes here
  std::lock_guard lock(gHeldMu);
  heldHandle() = std::move(m.handle);
  return true;
}

bool singleInstanceHeld(const model::launcherEnv& env) { return win::MutexExists(singleInstanceName(env)); }

bool notifyRunningInstance(const model::launcherEnv& env) {
  win::Handle shown = win::CreateEvent(instanceShownEventName(env));
  // A signal left from an earlier hand-over must not count for this one.
  if (shown) win::ResetEvent(shown.get());
  UINT message = win::RegisterWindowMessage(instanceShowMessageName(env));
  win::PostMessage(win::broadcastWindow(), message, 0, 0);
  if (!shown) return false;
  return win::WaitForSingleObject(shown.get(), kShownWait);
}

void regainSingleInstance(const model::launcherEnv& env) {
  std::lock_guard lock(gHeldMu);
  if (heldHandle()) return;
  heldHandle() = std::move(win::CreateMutex(singleInstanceName(env)).handle);
}

void releaseSingleInstance() {
  std::lock_guard lock(gHeldMu);
  heldHandle().reset();
}

void noteSingleInstanceUnavailable(const model::launcherEnv& env) {
  (void)base::writeStderr(std::string(kUnavailableText) + "\n");
  auto st = model::ensureState(env);
  if (!st) return;
  model::setDiagnostic(st->state, "single_instance_unavailable", "", kUnavailableText);
  (void)model::saveState(env.rootDir, st->state);
}

}  // namespace engine

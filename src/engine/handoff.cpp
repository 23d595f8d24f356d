#include "engine/handoff.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/instance.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_launcher.h"

namespace engine {

namespace {

using namespace std::chrono_literals;

constexpr auto kHandoffLive = 5s;
constexpr auto kYieldWait = 5s;
constexpr auto kYieldPoll = 100ms;

constexpr const char* kRestartLostLine =
    "перезапуск после самообновления не получил права на единственность: прогон обновления в этом сеансе пропал";
constexpr const char* kRestartLostError =
    "право на единственность забрала другая копия загрузчика, пока шёл перезапуск после самообновления";

std::atomic<bool> gRestartGuardLifted{false};

// The marker, read from the process environment each time.
bool restartMarkerSet() {
  wchar_t value[4];
  std::wstring name = base::wide(kSelfUpdateDoneVariable);
  DWORD n = GetEnvironmentVariableW(name.c_str(), value, 4);
  return n == 1 && value[0] == L'1';
}

}  // namespace

bool selfUpdateAlreadyDone() {
  return !gRestartGuardLifted.load(std::memory_order_acquire) && restartMarkerSet();
}

void adoptRestartMarker(const model::launcherEnv& env) {
  const std::wstring name = base::wide(kSelfUpdateDoneVariable);
  if (GetEnvironmentVariableW(name.c_str(), nullptr, 0) == 0) return;
  if (restartMarkerSet()) {
    auto st = model::viewState(env);
    if (st && selfUpdateHandoffActive(base::now(), st->state)) return;
  }
  SetEnvironmentVariableW(name.c_str(), nullptr);
}

void liftSelfUpdateRestartGuard() { gRestartGuardLifted.store(true, std::memory_order_release); }

bool selfUpdateHandoffActive(base::TimePoint now, const model::launcherState& state) {
  std::string stamp = base::trimmed(state.launcher->restart_handoff_at);
  if (stamp.empty()) return false;
  auto at = base::parseRFC3339(stamp);
  if (!at) return false;
  auto age = now - *at;
  return age >= base::Duration::zero() && age < kHandoffLive;
}

void clearRestartHandoff(const model::launcherEnv& env) {
  auto st = model::ensureState(env);
  if (!st) return;
  st->state.launcher->restart_handoff_at.clear();
  (void)model::saveState(env.rootDir, st->state);
}

void yieldToSelfUpdateRestart(const model::launcherEnv& env) {
  auto st = model::ensureState(env);
  if (!st) return;
  if (!selfUpdateHandoffActive(base::now(), st->state)) return;
  // Waiting time, measured on the clock of waits (the steady clock, or a test's clock that replaced
  // the process clock).
  const base::TimePoint until = base::monotonicNow() + kYieldWait;
  while (base::monotonicNow() < until) {
    if (singleInstanceHeld(env)) return;
    std::this_thread::sleep_for(kYieldPoll);
  }
}

void noteSelfUpdateRestartLost(const model::launcherEnv& env) {
  if (!selfUpdateAlreadyDone()) return;
  (void)base::writeStderr(std::string(kRestartLostLine) + "\n");
  auto st = model::ensureState(env);
  if (!st) return;
  model::setSelfUpdateDiagnostic(st->state, "self_update_restart_lost", kRestartLostError);
  // The self-update failure record also counts this under the telemetry code "self_update_other"
  // and sends an error event titled "самообновление загрузчика"; the diagnostics component
  // (src/diagnostics: telemetry counters and launcher error events) adds both here when it lands.
  (void)model::saveState(env.rootDir, st->state);
}

}  // namespace engine

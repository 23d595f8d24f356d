#include "engine/gate.h"

#include <string_view>

#include "base/console.h"
#include "engine/handoff.h"
#include "engine/instance.h"

namespace engine {

namespace {

enum class gateKind {
  acquire,          // take the mutex, else ask the running launcher to show its window
  quietRefuse,      // quiet claim; held: refuse
  quietVerify,      // quiet claim; held: hand the verification to the running launcher
  yieldThenQuiet,   // wait for a self-update restart, then quiet claim; held: stand aside
};

struct gateRow {
  std::string_view word;
  gateKind kind;
};

// The gate table: every gated word, one row each. Words without a row ("uninstall", "init", ...)
// take no gate.
constexpr gateRow kGates[] = {
    {"ui", gateKind::acquire},
    {"update", gateKind::acquire},
    {"agent", gateKind::yieldThenQuiet},
    {"rollback", gateKind::quietRefuse},
    {"install-module", gateKind::quietRefuse},
    {"verify-install", gateKind::quietVerify},
};

const gateRow* findGate(std::string_view word) {
  for (const auto& row : kGates) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

gateOutcome proceed() { return {true, 0}; }

gateOutcome endWith(int code, const std::string& line) {
  (void)base::writeStderr(line + "\n");
  return {false, code};
}

// Set when the agent channel cannot take the verification in this build.
const base::Error& agentHandOverMissing() {
  static const base::Error err("передача проверки работающему загрузчику по каналу агента в этой сборке недоступна");
  return err;
}

gateOutcome acquireGate(const std::string& word, const model::launcherEnv& env, const gateHooks& hooks) {
  acquireOutcome outcome = acquireSingleInstance(env);
  if (outcome == acquireOutcome::held) {
    if (selfUpdateAlreadyDone()) clearRestartHandoff(env);
    return proceed();
  }
  noteSelfUpdateRestartLost(env);
  if (outcome == acquireOutcome::shown) return endWith(0, "загрузчик уже работает: показано его окно");
  if (word == "ui" && hooks.runAlreadyRunningWindow) {
    if (auto s = hooks.runAlreadyRunningWindow(env); !s) return endWith(1, s.error().message());
    return {false, 0};
  }
  return endWith(0, "загрузчик уже работает, но показать его окно не удалось");
}

gateOutcome quietVerifyGate(const model::launcherEnv& env, const gateHooks& hooks) {
  if (claimSingleInstanceQuietly(env)) return proceed();
  base::Status handed = hooks.runVerifyInstallViaAgent ? hooks.runVerifyInstallViaAgent(env, env.verifyRepair)
                                                       : base::Status(agentHandOverMissing());
  if (!handed) {
    return endWith(1, "загрузчик уже работает, и попросить его проверить установку не вышло: " + handed.error().message());
  }
  return {false, 0};
}

}  // namespace

bool commandNeedsQuietInstallLock(const std::string& word) {
  const gateRow* row = findGate(word);
  return row != nullptr && (row->kind == gateKind::quietRefuse || row->kind == gateKind::quietVerify);
}

gateOutcome takeGate(const std::string& word, const model::launcherEnv& env, const gateHooks& hooks) {
  const gateRow* row = findGate(word);
  if (row == nullptr) return proceed();
  switch (row->kind) {
    case gateKind::acquire:
      return acquireGate(word, env, hooks);
    case gateKind::quietRefuse:
      if (claimSingleInstanceQuietly(env)) return proceed();
      return endWith(1, "загрузчик уже работает: команда " + word +
                            " изменила бы те же файлы — повторите, когда он закончит");
    case gateKind::quietVerify:
      return quietVerifyGate(env, hooks);
    case gateKind::yieldThenQuiet:
      yieldToSelfUpdateRestart(env);
      if (claimSingleInstanceQuietly(env)) return proceed();
      return endWith(0, "загрузчик уже работает: канал обслуживает он");
  }
  return proceed();
}

}  // namespace engine

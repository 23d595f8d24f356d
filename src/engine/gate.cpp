/*
 * Decides whether a start may go on by mapping each gate kind to one of two claims:
 * acquireSingleInstance, which can bring up the running launcher's window, or the quiet claim.
 * takeGate is the entry; a refusal writes its line through endWith, while a hand-over done by a
 * hook ends the run with code 0 and no line from here.
 */
#include "engine/gate.h"

#include "base/console.h"
#include "engine/handoff.h"
#include "engine/instance.h"
#include "model/args.h"
#include "model/env.h"

namespace engine {

namespace {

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

gateOutcome acquireGate(gateKind kind, const model::launcherEnv& env, const gateHooks& hooks) {
  acquireOutcome outcome = acquireSingleInstance(env);
  if (outcome == acquireOutcome::held) {
    // A restart child that holds the gate has finished the handoff, so the stamp is cleared and
    // other starts stop waiting for it.
    if (selfUpdateAlreadyDone()) clearRestartHandoff(env);
    return proceed();
  }
  // Does nothing unless this process is a restart child; it runs before every refusal below so
  // that the lost restart is recorded.
  noteSelfUpdateRestartLost(env);
  if (outcome == acquireOutcome::shown) return endWith(0, "загрузчик уже работает: показано его окно");
  if (kind == gateKind::acquireOrWindow && hooks.runAlreadyRunningWindow) {
    if (auto s = hooks.runAlreadyRunningWindow(env); !s) return endWith(1, s.error().message());
    return {false, 0};
  }
  return endWith(0, "загрузчик уже работает, но показать его окно не удалось");
}

gateOutcome quietVerifyGate(const model::launcherEnv& env, const gateHooks& hooks) {
  if (claimSingleInstanceQuietly(env)) return proceed();
  // A missing hook becomes an error, so it ends with code 1 like a failed hand-over.
  base::Status handed = hooks.runVerifyInstallViaAgent ? hooks.runVerifyInstallViaAgent(env, env.args->verifyRepair)
                                                       : base::Status(agentHandOverMissing());
  if (!handed) {
    return endWith(1, "загрузчик уже работает, и попросить его проверить установку не вышло: " + handed.error().message());
  }
  return {false, 0};
}

}  // namespace

gateOutcome takeGate(gateKind kind, const std::string& word, const model::launcherEnv& env, const gateHooks& hooks) {
  switch (kind) {
    case gateKind::none:
      return proceed();
    case gateKind::acquire:
    case gateKind::acquireOrWindow:
      return acquireGate(kind, env, hooks);
    case gateKind::quietRefuse:
      if (claimSingleInstanceQuietly(env)) return proceed();
      return endWith(1, "загрузчик уже работает: команда " + word +
                            " изменила бы те же файлы — повторите, когда он закончит");
    case gateKind::quietVerify:
      return quietVerifyGate(env, hooks);
    case gateKind::yieldThenQuiet:
      // Waiting comes first because an immediate claim could take the mutex between the old
      // launcher giving it up and the restarted one claiming it.
      yieldToSelfUpdateRestart(env);
      if (claimSingleInstanceQuietly(env)) return proceed();
      return endWith(0, "загрузчик уже работает: канал обслуживает он");
  }
  return proceed();
}

}  // namespace engine

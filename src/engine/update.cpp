#include "engine/update.h"

#include <chrono>

#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "content/cleanup.h"
#include "content/verify.h"
#include "engine/activation.h"
#include "model/desktop_services.h"
#include "delivery/download.h"
#include "model/failures.h"
#include "net/http.h"
#include "model/manifest.h"
#include "delivery/plan.h"
#include "model/policy.h"
#include "net/proxy.h"
#include "delivery/staging.h"
#include "model/state.h"
#include "model/version.h"

namespace engine {

namespace {

void call(const std::function<void(const model::launcherEnv&)>& hook, const model::launcherEnv& env) {
  if (hook) hook(env);
}

void noticeLine(const std::string& text) {
  if (!base::isBlank(text)) (void)base::writeStderr(text + "\n");
}

// The client of the active version cannot start when its payload file is not there (the final
// verification could not bring it back): the run fails, and the version's modules stop counting as
// installed, so that the next update lays the version out again instead of skipping it.
std::optional<base::Error> clientNotStartable(const model::launcherEnv& env, model::launcherState& state) {
  const std::string active = base::trimmed(state.install.active_version);
  if (active.empty()) return std::nullopt;
  const std::string payload = resolvePayloadPath(env.rootDir, active, env.payloadRelpath);
  // Examined as the launch examines it.
  if (base::fs::stat(payload)) return std::nullopt;
  std::erase_if(state.modules.installed, [&](const auto& m) { return model::sameVersion(m.second, active); });
  (void)model::saveState(env.rootDir, state);
  return base::Error(fmt::format("клиент не запустится: нет его исполняемого файла {} (версия {}). Запустите "
                                 "обновление ещё раз — оно заново разложит файлы этой версии",
                                 payload, active));
}

}  // namespace

std::vector<updateStep> updateStepTable() {
  return {
      {"план загрузки", model::kStagePlan,
       [](model::launcherEnv env) {
         // A run killed while it removed old versions or packages left their trash: every run clears
         // it first, whether or not it has anything to install.
         for (const std::string& note : content::purgeLeftoverTrash(env)) noticeLine(note);
         return delivery::runPlanDownload(env);
       }},
      {"загрузка", model::kStageDownload, [](model::launcherEnv env) { return delivery::runDownload(env); }},
      {"раскладка файлов", model::kStageStaging, [](model::launcherEnv env) { return delivery::runStageInstall(env); }},
      {"переключение версии", model::kStageActivate, [](model::launcherEnv env) { return runActivateVersion(env); }},
  };
}

base::Status runUpdate(const model::launcherEnv& env, const updateRunHooks& hooks) {
  return runUpdateSteps(env, hooks, updateStepTable());
}

base::Status runUpdateSteps(const model::launcherEnv& env, const updateRunHooks& hooks, const std::vector<updateStep>& steps) {
  // A proxy that could not be determined in an earlier run says nothing about this one.
  net::resetProxyTrouble();

  selfUpdateOutcome self;
  if (hooks.performSelfUpdatePhase) self = hooks.performSelfUpdatePhase(env);
  if (self.Err) return *self.Err;
  if (self.Restarted) return {};
  if (self.Replaced) {
    const std::string updated = fmt::format("Загрузчик обновлён {} → {}", model::launcherBuildVersion(), self.NewVersion);
    (void)base::writeStderr(fmt::format("{}, перезапуститься не вышло — продолжаем этим же процессом\n", updated));
  }

  call(hooks.adoptEntryPoints, env);

  content::verifyInstallAtStart(nullptr, env);
  noticeLine(content::lastVerifyNotice());

  call(hooks.sendCrashReportsAtStart, env);
  call(hooks.sendMinidumpsAtStart, env);
  call(hooks.sendTelemetryAtStart, env);

  bool work = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    const updateStep& step = steps[i];
    if (auto s = step.run(env); !s) {
      model::noteUpdateRunFailure(step.code, s.error(), env);
      return base::errorf("{}: {}", step.title, s.error());
    }
    if (i == 0) work = delivery::plannedWork(env);
  }

  content::verifyInstallStep(nullptr, env);
  noticeLine(content::lastVerifyNotice());

  cleanupPreviousLauncherAfterSuccess(self.InstalledPath, self.Replaced ? launcherFile::replaced : launcherFile::kept,
                                      env, hooks);

  // The activation printed the kept-data notice on this console: it has been shown.
  if (model::hasConsole()) content::confirmKeptUserDataAnnounced(env);

  if (auto st = model::ensureState(env)) {
    if (auto err = clientNotStartable(env, st->state)) {
      model::noteUpdateRunFailure(model::kStageActivate, *err, env);
      return *err;
    }
    const model::planOutcome plan = currentPlan(env);
    if (auto text = model::requiredUpdateUnfinished(st->state.install.active_version, plan.Decision, plan.Minimum)) {
      base::Error err(*text);
      model::noteUpdateRunFailure(model::kStageActivate, err, env);
      return err;
    }
    noticeLine(model::minimumUnreachableNotice(plan));
  }

  model::clearUpdateRunFailure(env);

  if (work) {
    call(hooks.adoptEntryPoints, env);
    reportInstalledVersion(env);
  }
  return {};
}

void cleanupPreviousLauncherAfterSuccess(const std::string& installedPath, launcherFile file, const model::launcherEnv& env,
                                         const updateRunHooks& hooks) {
  // Replaced in this very pass: this process still runs from the backup.
  if (file == launcherFile::replaced) return;
  // A blank path would name a file ".old" in the working directory.
  if (base::isBlank(installedPath)) return;
  if (!hooks.holdSelfUpdateLock || !hooks.holdSelfUpdateLock(env)) return;
  (void)base::fs::removeFile(installedPath + ".old");
  if (hooks.releaseSelfUpdateHold) hooks.releaseSelfUpdateHold();
}

void reportInstalledVersion(const model::launcherEnv& env) {
  if (env.manifestURL.empty()) return;
  net::httpRequest request;
  request.url = model::manifestRequestURL(env);
  request.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto response = net::sharedHTTPClient().send(request);
  if (!response) return;
  (void)response->readChunks([](std::string_view) { return base::Status{}; });
  response->close();
}

}  // namespace engine

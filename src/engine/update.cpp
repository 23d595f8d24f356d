#include "engine/update.h"

#include <chrono>

#include "base/console.h"
#include "base/fs.h"
#include "base/text.h"
#include "content/cleanup.h"
#include "content/registration.h"
#include "content/verify.h"
#include "engine/activation.h"
#include "model/desktop_services.h"
#include "delivery/download.h"
#include "model/env.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/installgate.h"
#include "net/http.h"
#include "model/manifest.h"
#include "delivery/plan.h"
#include "model/policy.h"
#include "delivery/staging.h"
#include "model/state.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/version.h"

namespace engine {

namespace {

std::string activeVersionOf(const model::launcherEnv& env) {
  auto st = model::ensureState(env);
  return st ? base::trimmed(st->state.install->active_version) : std::string();
}

// The client of the active version cannot start when its payload file is not there (the checks of
// the run could not bring it back): its modules stop counting as installed, so that the next update
// lays the version out again instead of skipping it.
std::optional<base::Error> clientNotStartable(const model::launcherEnv& env, model::launcherState& state) {
  const std::string active = base::trimmed(state.install->active_version);
  if (active.empty()) return std::nullopt;
  const std::string payload = resolvePayloadPath(env.rootDir, active, env.payloadRelpath);
  // Examined as the launch examines it.
  if (base::fs::stat(payload)) return std::nullopt;
  std::erase_if(state.modules->installed, [&](const auto& m) { return model::sameVersion(m.second, active); });
  (void)model::saveState(env.rootDir, state);
  return base::Error(fmt::format("клиент не запустится: нет его исполняемого файла {} (версия {}). Запустите "
                                 "обновление ещё раз — оно заново разложит файлы этой версии",
                                 payload, active));
}

// The index of the plan row: the rows up to it run before the consent question. The first row when
// the table has none.
size_t planRow(const std::vector<updateStepRow>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].code == model::kStagePlan) return i;
  }
  return 0;
}

// The console: notices on standard error, the kept-data notice shown on this console. It reads the
// run it watches from the slot the driver is given.
class consoleFace final : public updateObserver {
 public:
  consoleFace(const model::launcherEnv& env, model::runSlot& runs) : env_(env), runs_(runs) {}
  void notice(const std::string& line) override { model::printNotice(line); }
  // The document the step's command word prints; a console that cannot take it fails no step.
  void stepFinished(const updateStepRow&, const model::stepReport& report) override {
    if (!report.document.empty()) (void)base::writeStdout(report.document);
  }
  void stageStarted(updateStage stage) override {
    // The activation printed the kept-data notice on this console: it has been shown.
    if (stage == updateStage::finalCheck && model::hasConsole()) content::confirmKeptUserDataAnnounced(env_, *runs_.current());
  }

 private:
  const model::launcherEnv& env_;
  model::runSlot& runs_;
};

base::Status commandResult(const updateOutcome& o) {
  switch (o.end) {
    case updateEnd::stepFailed:
      return base::errorf("{}: {}", o.stepTitle, *o.error);
    case updateEnd::done:
      if (o.verdict.failure) return *o.verdict.failure;
      return {};
    case updateEnd::unwired:
    case updateEnd::selfUpdateFailed:
    case updateEnd::busy:
      return *o.error;
    case updateEnd::restarted:
    case updateEnd::stopped:
    case updateEnd::declined:
      return {};
  }
  return {};
}

}  // namespace

// --- the table and the gate ------------------------------------------------------------------------

std::vector<updateStepRow> updateStepTable() {
  return {
      {"план загрузки", model::kStagePlan,
       [](model::launcherEnv env, model::updateRun& run) {
         // A run killed while it removed old versions or packages left their trash: every run clears
         // it first, whether or not it has anything to install.
         for (const std::string& note : content::purgeLeftoverTrash(env)) run.notice(note);
         return delivery::planDownload(env, run);
       },
       "step.check"},
      {"загрузка", model::kStageDownload,
       [](model::launcherEnv env, model::updateRun& run) { return delivery::download(env, run); }, "step.download"},
      {"раскладка файлов", model::kStageStaging,
       [](model::launcherEnv env, model::updateRun& run) { return delivery::stageInstall(env, run); }, "step.staging"},
      {"переключение версии", model::kStageActivate,
       [](model::launcherEnv env, model::updateRun& run) { return activateVersion(env, run); }, "step.activate"},
  };
}

bool gateHold::take() {
  if (lease_) return true;
  if (model::installGateHeld()) {
    waited_ = true;
    if (waiting_) waiting_();
  }
  lease_ = model::holdInstallGate(wait_);
  return static_cast<bool>(lease_);
}

void gateHold::drop() { lease_.reset(); }

// --- the run -----------------------------------------------------------------------------------------

updateOutcome runUpdateDriver(const model::launcherEnv& env, const updateRunHooks& hooks,
                              const std::vector<updateStepRow>& steps, const updateRunOptions& options,
                              updateObserver& observer) {
  model::runSlot own;
  return runUpdateDriver(env, hooks, steps, options, observer, own);
}

updateOutcome runUpdateDriver(const model::launcherEnv& env, const updateRunHooks& hooks,
                              const std::vector<updateStepRow>& steps, const updateRunOptions& options,
                              updateObserver& observer, model::runSlot& runs) {
  // A forgotten hook would leave a part of the run undone without a word.
  if (const auto missing = missingRunHooks(hooks); !missing.empty()) {
    updateOutcome o{.end = updateEnd::unwired,
                    .error = base::Error(fmt::format("обновление не запущено: не переданы обработчики {}",
                                                     base::join(std::vector<std::string>(missing.begin(), missing.end()), ", ")))};
    observer.finished(o);
    return o;
  }
  // A window's run goes on from what the window's last run knew of its files and its launcher.
  const std::shared_ptr<model::updateRun> record = runs.next();
  record->setNoticeSink([&observer](const std::string& line) { observer.notice(line); });
  record->setProgressHook(observer.progressSink());

  // Made ahead while the self-update pass and the entry points run; they read and write nothing the
  // pass reads. A pass the run does not use (a restart, a failure, a long wait) is stopped.
  std::optional<content::fastPassAhead> passAhead;
  if (options.upkeepAtStart) passAhead.emplace(env);

  auto end = [&](updateOutcome o) {
    passAhead.reset();
    record->endManifestFetch();
    // A window keeps the record after the run; the observer may not outlive it.
    record->setNoticeSink(nullptr);
    record->setProgressHook(nullptr);
    observer.finished(o);
    return o;
  };

  const selfUpdateOutcome self = hooks.performSelfUpdatePhase(env);
  if (!self.proxyTrouble.empty()) record->noteProxyTrouble(base::Error(self.proxyTrouble));
  if (self.Restarted()) return end({.end = updateEnd::restarted});
  if (self.Err) {
    // A failure the pass did not record itself (the installed copy could not be made) is the run's.
    if (options.recordSelfUpdateFailure || !self.ErrRecorded()) model::noteUpdateRunFailure(model::kStagePlan, self.Err, env, *record);
    return end({.end = updateEnd::selfUpdateFailed, .error = self.Err, .headline = self.Headline});
  }
  if (self.NeedsInstall() && !observer.answer(updateQuestion::installFirst)) return end({.end = updateEnd::stopped});
  if (self.Replaced()) {
    const std::string updated = fmt::format("Загрузчик обновлён {} → {}", model::launcherBuildVersion(), self.NewVersion);
    observer.notice(fmt::format("{}, перезапуститься не вышло — продолжаем этим же процессом", updated));
  }

  gateHold hold([&] { observer.waitingForGate(); }, options.gateWait);
  auto busy = [&](bool afterConsent) {
    base::Error err(model::errLauncherBusy);
    model::noteUpdateRunFailure(model::kStagePlan, err, env, *record);
    return end({.end = updateEnd::busy, .error = err, .afterConsent = afterConsent});
  };
  if (!hold.take()) return busy(false);
  // Someone else changed the installation meanwhile: the pass may describe what was.
  if (hold.waited()) passAhead.reset();

  // The check of the installed files, with the pass made ahead when one still describes them.
  auto checkFiles = [&](content::fastPassAhead* ahead) {
    observer.stageStarted(updateStage::check);
    content::verifyInstallStep(observer.checkProgress(), env, *record, ahead);
    observer.notice(content::lastVerifyNotice(*record));
  };
  auto cleanupPreviousLauncher = [&] {
    cleanupPreviousLauncherAfterSuccess(self.InstalledPath, self.Replaced() ? launcherFile::replaced : launcherFile::kept,
                                        env, hooks);
  };

  observer.stageStarted(updateStage::preparing);
  std::string checkedVersion;
  if (options.upkeepAtStart) {
    record->startManifestFetch(env);
    hooks.adoptEntryPoints(env);
    if (auto st = model::ensureState(env)) content::repairRegistrationIfLost(env, st->state);
    checkFiles(passAhead ? &*passAhead : nullptr);
    passAhead.reset();
    checkedVersion = activeVersionOf(env);
    hooks.sendCrashReportsAtStart(env);
    hooks.sendMinidumpsAtStart(env);
    hooks.sendTelemetryAtStart(env);
  }

  const size_t count = steps.size();
  std::optional<updateOutcome> failed;
  auto row = [&](size_t i) {
    const updateStepRow& step = steps[i];
    observer.stepStarted(step, i, count);
    if (step.code != model::kStageDownload) observer.progress(static_cast<double>(i) / static_cast<double>(count));
    auto report = step.run(env, *record);
    if (!report) {
      model::noteUpdateRunFailure(step.code, report.error(), env, *record);
      failed = updateOutcome{.end = updateEnd::stepFailed, .error = report.error(), .stepTitle = step.title};
      return false;
    }
    observer.stepFinished(step, *report);
    return true;
  };

  const size_t plan = planRow(steps);
  for (size_t i = 0; i <= plan && i < count; ++i) {
    if (!row(i)) return end(*failed);
  }
  record->endManifestFetch();
  const bool work = delivery::plannedWork(env);
  bool changed = work;
  observer.stageStarted(updateStage::planned);
  // The gate is free while the user is asked.
  hold.drop();

  if (options.askConsent && !observer.answer(updateQuestion::consent)) {
    model::noteUpdateRunDeclined(env);
    if (hold.take()) checkFiles(nullptr);
    hold.drop();
    cleanupPreviousLauncher();
    observer.progress(1);
    return end({.end = updateEnd::declined, .work = work});
  }

  if (!hold.take()) return busy(true);
  // A module install or a language choice while the gate was free: plan again before downloading.
  if (record->takeModuleSetChanged() && count > 0) {
    if (!row(plan)) return end(*failed);
    changed = changed || delivery::plannedWork(env);
  }
  for (size_t i = plan + 1; i < count; ++i) {
    if (!row(i)) return end(*failed);
  }

  observer.stageStarted(updateStage::finalCheck);
  // One check per run: the one at start still holds when nothing could have changed the files since.
  if (changed || !options.upkeepAtStart || activeVersionOf(env) != checkedVersion) checkFiles(nullptr);
  hold.drop();
  observer.progress(1);

  cleanupPreviousLauncher();
  // The work may have changed what the entry points describe (the uninstall entry's version and size).
  if (work) hooks.adoptEntryPoints(env);

  const updateVerdict verdict = settleUpdateRun(env, *record);
  observer.notice(verdict.checkNotice);
  observer.notice(verdict.minimumNotice);
  const updateOutcome out = end({.end = updateEnd::done, .work = work, .verdict = verdict});
  if (work && !verdict.failure) reportInstalledVersion(env);
  return out;
}

updateVerdict settleUpdateRun(const model::launcherEnv& env, const model::updateRun& run) {
  updateVerdict out;
  if (auto st = model::ensureState(env)) {
    if (auto err = clientNotStartable(env, st->state)) {
      model::noteUpdateRunFailure(model::kStageActivate, *err, env, run);
      out.failure = std::move(err);
      return out;
    }
    const model::planOutcome plan = model::planOf(run, env);
    if (auto text = model::requiredUpdateUnfinished(st->state.install->active_version, plan.Decision, plan.Minimum)) {
      // Recorded as a broken channel; shown and returned as the plain text.
      model::noteUpdateRunFailure(model::kStageActivate, model::channelFailure(*text), env, run);
      out.failure = base::Error(*text);
      out.unfinished = true;
      return out;
    }
    out.minimumNotice = model::minimumUnreachableNotice(plan);
    if (plan.CheckFailure) {
      out.checkNotice = model::checkFailedNotice(plan);
      // The list came from the cache; a run that fetched packages from the server after all has
      // reached it, and one that ended well leaves no failure of its own.
      if (!run.serverReached()) {
        model::noteCachedListRun(*plan.CheckFailure, env, run);
        return out;
      }
    }
  }
  model::clearUpdateRunFailure(env);
  return out;
}

base::Status runUpdate(const model::launcherEnv& env, const updateRunHooks& hooks) {
  return runUpdateSteps(env, hooks, updateStepTable());
}

base::Status runUpdateSteps(const model::launcherEnv& env, const updateRunHooks& hooks, const std::vector<updateStepRow>& steps) {
  model::runSlot runs;
  consoleFace face(env, runs);
  return commandResult(runUpdateDriver(env, hooks, steps, consoleRunOptions(), face, runs));
}

void cleanupPreviousLauncherAfterSuccess(const std::string& installedPath, launcherFile file, const model::launcherEnv& env,
                                         const updateRunHooks& hooks) {
  // Replaced in this very pass: this process still runs from the backup.
  if (file == launcherFile::replaced) return;
  // A blank path would name a file ".old" in the working directory.
  if (base::isBlank(installedPath)) return;
  // Called on its own as well (the resident self-update step): without the lock hook nothing is deleted.
  if (!hooks.holdSelfUpdateLock || !hooks.holdSelfUpdateLock(env)) return;
  // One attempt: a launcher still ending runs from it, and the next run tries again.
  (void)base::fs::removeFile(installedPath + ".old", base::fs::Busy::fail);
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

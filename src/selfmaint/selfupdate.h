// selfmaint: the self-update phase, its session-wide lock and the record of self-update failures.
//
// One pass: the log-on deferral, the lock (a named mutex per environment; holding an open handle is
// holding the lock), the installed copy, the self-update proper (release.h) and, after a replacement,
// the restart into the new launcher (restart.h). Its result is a engine::selfUpdateOutcome (core's
// hooks.h), so the headless update run can take the pass through updateRunHooks. Failures end up in
// the outcome or in the failure record: diagnostics.last_self_update_error_*, the telemetry counter
// telemetry.self_update_failures[code] and one launcher error event.
//
// Threads: a pass blocks on network, file and process work; the window runs it on a task of its own
// (startSelfUpdatePhase). The user-present flag is atomic; the lock slot is touched only by holders
// of the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/tasks.h"
#include "model/env_fwd.h"
#include "engine/hooks.h"

namespace selfmaint {

using engine::selfUpdateEnd;
using engine::selfUpdateOutcome;

// The launcher file this process treats as installed (an installation may copy it there first).
using installedCopyFn = std::function<base::Result<std::string>(const model::launcherEnv&)>;
// The running executable as it is, counted as the installed launcher (no copy is made).
base::Result<std::string> runningLauncherAsInstalled(const model::launcherEnv& env);

// One pass of the self-update; never fails (failures are inside the outcome or recorded). The
// installed copy comes from ensureInstalledCopy (selfinstall.h); errAdminRequired from it gives
// needsInstall with the presumed path. A launcher started at log-on updates itself only once the
// user touched it (the window's watch keeps that mark): before, the pass is deferred.
enum class userPresence { absent, present };
selfUpdateOutcome performSelfUpdatePhase(const model::launcherEnv& env, userPresence user = userPresence::absent);
selfUpdateOutcome performSelfUpdatePhase(const model::launcherEnv& env, const installedCopyFn& ensureInstalledCopy,
                                         userPresence user = userPresence::absent);

// The installed launcher's presumed path: the launcher root joined with the installed name of the
// running executable; "" when that cannot be worked out.
std::string presumedInstalledLauncherPath(const model::launcherEnv& env);

// --- the lock ------------------------------------------------------------------------------------

// "Local\zel27-launcher-selfupdate-<environment key>".
std::string selfUpdateLockName(const model::launcherEnv& env);
// True when this process now holds the lock, or the mutex could not be created at all; false when
// the name exists already (held by another process, or by this one).
bool acquireSelfUpdateLock(const std::string& name);
void releaseSelfUpdateLock();
bool holdSelfUpdateLock(const model::launcherEnv& env);
void releaseSelfUpdateHold();

// --- failures ------------------------------------------------------------------------------------

// Stores the kind and text in the state's diagnostics, counts the telemetry code and sends one error
// event; nothing when the state cannot be loaded.
void recordSelfUpdateFailure(const std::string& kind, const base::Error& err, const model::launcherEnv& env);
// A line on standard error, then the kind "self_update_failed".
void logSelfUpdateFailure(const base::Error& err, const model::launcherEnv& env);
// A line on standard error, then the kind "self_update_restart_failed".
void logSelfUpdateRestartFailure(const base::Error& err, const model::launcherEnv& env);
// Empties the self-update diagnostics of the state.
void clearSelfUpdateFailure(const model::launcherEnv& env);
// The telemetry code of a failure ("" for none).
std::string classifySelfUpdateFailure(const std::optional<base::Error>& err);

// --- a pass beside the window --------------------------------------------------------------------

class selfUpdatePhase {
 public:
  // The outcome within the duration (cached from then on), else a zero outcome and false.
  std::pair<selfUpdateOutcome, bool> settleWithin(std::chrono::milliseconds within);
  // The cached outcome; an outcome delivered but not yet taken does not count.
  std::pair<selfUpdateOutcome, bool> outcomeIfSettled();
  // Waits without limit for the outcome.
  selfUpdateOutcome settle();

  struct shared;
  explicit selfUpdatePhase(std::shared_ptr<shared> s) : s_(std::move(s)) {}

 private:
  friend std::shared_ptr<selfUpdatePhase> startSelfUpdatePhase(std::function<selfUpdateOutcome()> op);
  std::shared_ptr<shared> s_;
  std::mutex mu_;
  std::optional<selfUpdateOutcome> result_;
  // The task that runs the operation; dropping the phase waits for it within base::kTaskEndBound
  // and leaves one still running to the process exit.
  base::taskOwner task_;
};

// Runs the operation on a task of the phase and returns at once.
std::shared_ptr<selfUpdatePhase> startSelfUpdatePhase(std::function<selfUpdateOutcome()> op);
// A phase that settles with only the installed path.
std::shared_ptr<selfUpdatePhase> settledSelfUpdatePhase(const std::string& installedPath);

// The headline and detail shown while the phase has not settled.
std::pair<std::string, std::string> selfUpdateWaitText();

}  // namespace selfmaint

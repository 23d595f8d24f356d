/*
 * Takes the launcher through one self-update pass under a lock shared by the processes of one
 * session, and lets a window wait for that pass while it runs elsewhere. The pass moves from the
 * log-on deferral to the lock, the installed copy, the update and the restart, filling one outcome
 * on the way; each early return hands back what is known so far. Failures are classified and saved
 * in the launcher's state. A pass run beside the window delivers its outcome through a one-slot
 * queue, and the first waiter to take it caches it in the phase for later callers.
 */
#include "selfmaint/selfupdate.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/console.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/args.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_diagnostics.h"
#include "model/state_telemetry.h"
#include "diagnostics/diagnostics.h"
#include "i18n/catalog.h"
#include "net/proxy.h"
#include "selfmaint/release.h"
#include "selfmaint/restart.h"
#include "selfmaint/selfinstall.h"
#include "win/win.h"

namespace selfmaint {

namespace {

// The one lock handle of the process; only holders of the lock touch it.
win::Handle& lockSlot() {
  // Allocated once and never deleted, so no destructor closes the handle during static teardown;
  // Windows closes it when the process ends.
  static win::Handle* h = new win::Handle;
  return *h;
}

// A plain, case-sensitive substring search. The caller lower-cases the text first, so the needles
// must be written in lower case.
bool containsAny(const std::string& text, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// --- the lock ------------------------------------------------------------------------------------

std::string selfUpdateLockName(const model::launcherEnv& env) {
  // The "Local\" prefix puts the name in the session's namespace: launchers in two log-on sessions
  // do not exclude each other.
  return "Local\\zel27-launcher-selfupdate-" + model::environmentKey(env);
}

bool acquireSelfUpdateLock(const std::string& name) {
  win::createdMutex m = win::CreateMutex(name);
  // Without a mutex at all the pass runs unlocked rather than never.
  if (!m.handle) return true;
  // The lock is the existence of the name, not ownership of the mutex, so nothing waits here.
  // Returning without touching lockSlot leaves the real holder's handle in place.
  if (m.alreadyExisted) return false;
  // The handle must outlive this function: the name exists only while a handle to it is open.
  lockSlot() = std::move(m.handle);
  return true;
}

// Also runs on an empty slot: after a replacement the pass releases explicitly and its scope guard
// releases again.
void releaseSelfUpdateLock() { lockSlot().reset(); }

bool holdSelfUpdateLock(const model::launcherEnv& env) { return acquireSelfUpdateLock(selfUpdateLockName(env)); }

void releaseSelfUpdateHold() { releaseSelfUpdateLock(); }

// --- failures ------------------------------------------------------------------------------------

std::string classifySelfUpdateFailure(const std::optional<base::Error>& err) {
  if (!err) return "";
  const base::Error& e = *err;
  // Known error kinds are tested before any text, and the first match wins. Among the texts the
  // order decides too: a message with both "download" and "sharing violation" counts as
  // self_update_busy, because that test comes first.
  if (base::is(e, errLauncherLost)) return "self_update_launcher_lost";
  if (base::is(e, errUpdateFileRemoved) || base::is(e, errLaunchBlocked)) return "self_update_blocked";
  if (base::is(e, errElevationDenied) || needsElevation(e)) return "self_update_denied";
  // Unicode lower-casing matters for the Russian needles: "Отказано в доступе" matches only once
  // its capital letter is folded.
  const std::string text = base::lowerUnicode(e.message());
  if (containsAny(text, {"подпись"})) return "self_update_signature";
  if (containsAny(text, {"нет файла"})) return "self_update_file_missing";
  if (containsAny(text, {"занят", "being used by another process", "sharing violation"})) return "self_update_busy";
  if (containsAny(text, {"access is denied", "отказано в доступе", "permission denied"})) return "self_update_denied";
  if (containsAny(text, {"скач", "хеш", "download"})) return "self_update_download";
  return "self_update_other";
}

void recordSelfUpdateFailure(const std::string& kind, const base::Error& err, const model::launcherEnv& env) {
  auto st = model::ensureState(env);
  if (!st) return;
  // The diagnostics get the caller's kind, while telemetry gets the code classified from the
  // error. One failure can thus be stored as "self_update_failed" and counted as
  // "self_update_busy".
  model::setSelfUpdateDiagnostic(st->state, kind, err.message());
  diagnostics::noteTelemetrySelfUpdateFailure(*st->state.telemetry, classifySelfUpdateFailure(err), base::now());
  diagnostics::newLauncherReporter(env).report(diagnostics::kTitleSelfUpdate, err);
  (void)model::saveState(env.rootDir, st->state);
}

void logSelfUpdateFailure(const base::Error& err, const model::launcherEnv& env) {
  (void)base::writeStderr(fmt::format("самообновление загрузчика не выполнено: {}\n", err.message()));
  recordSelfUpdateFailure("self_update_failed", err, env);
}

void logSelfUpdateRestartFailure(const base::Error& err, const model::launcherEnv& env) {
  (void)base::writeStderr(fmt::format("загрузчик подменён, но перезапуск не удался: {}\n", err.message()));
  recordSelfUpdateFailure("self_update_restart_failed", err, env);
}

// Empties only the three diagnostic fields; the telemetry failure counts stay as they are.
void clearSelfUpdateFailure(const model::launcherEnv& env) {
  auto st = model::ensureState(env);
  if (!st) return;
  auto& d = *st->state.diagnostics;
  d.last_self_update_error_code.clear();
  d.last_self_update_error_message.clear();
  d.last_self_update_error_at.clear();
  (void)model::saveState(env.rootDir, st->state);
}

// --- the pass ------------------------------------------------------------------------------------

std::string presumedInstalledLauncherPath(const model::launcherEnv& env) {
  auto exe = base::executablePath();
  if (!exe) return "";
  // Only builds the path, without looking on the disk, so a file need not exist there.
  return base::winpath::join({env.launcherRoot(), installedLauncherFileName(base::winpath::base(*exe))});
}

// Ignores the environment; the parameter is there so that the function fits installedCopyFn.
base::Result<std::string> runningLauncherAsInstalled(const model::launcherEnv&) {
  return base::executablePath();
}

selfUpdateOutcome performSelfUpdatePhase(const model::launcherEnv& env, userPresence user) {
  // Here ensureInstalledCopy is the free function; in the overload below, a parameter of the same
  // name hides it.
  return performSelfUpdatePhase(env, ensureInstalledCopy, user);
}

selfUpdateOutcome performSelfUpdatePhase(const model::launcherEnv& env, const installedCopyFn& ensureInstalledCopy,
                                         userPresence user) {
  selfUpdateOutcome out;
  // Tested before the lock is taken, so a deferred pass does not keep another launcher from
  // updating.
  if (env.args->autoStart && user != userPresence::present) {
    (void)base::writeStderr(
        "самообновление загрузчика отложено до обычного запуска: при входе в систему запрос прав показывать некому\n");
    out.result = selfUpdateEnd::deferred;
    out.InstalledPath = presumedInstalledLauncherPath(env);
    return out;
  }
  if (!holdSelfUpdateLock(env)) {
    out.result = selfUpdateEnd::skipped;
    out.InstalledPath = presumedInstalledLauncherPath(env);
    return out;
  }
  // Declared only after the lock was obtained. The slot belongs to the whole process, so a guard
  // that also covered the skipped return above would drop a lock held by another pass of this
  // process.
  struct releaseOnExit {
    ~releaseOnExit() { releaseSelfUpdateHold(); }
  } hold;

  auto installed = ensureInstalledCopy(env);
  if (!installed && base::is(installed.error(), errAdminRequired)) {
    out.result = selfUpdateEnd::needsInstall;
    out.InstalledPath = presumedInstalledLauncherPath(env);
    return out;
  }
  // This failure travels only in the outcome; nothing is written to the failure record here.
  if (!installed) {
    out.result = selfUpdateEnd::prepareFailed;
    out.Err = installed.error();
    out.Headline = i18n::T("selfupdate.prepareFailed");
    return out;
  }
  out.InstalledPath = *installed;

  // What the pass's requests meet choosing a proxy goes to the run (engine's update driver).
  const auto trouble = std::make_shared<net::proxyTroubleNote>();
  auto ran = runSelfUpdate(out.InstalledPath, env, trouble);
  // Read before the result is tested, so that a failed update also reports its proxy trouble.
  out.proxyTrouble = trouble->seen();
  if (!ran) {
    if (base::is(ran.error(), errLauncherLost)) {
      recordSelfUpdateFailure("launcher_lost", ran.error(), env);
      out.result = selfUpdateEnd::launcherLost;
      out.Err = ran.error();
      out.Headline = i18n::T("selfupdate.launcherLost");
      return out;
    }
    // Other failures leave the result at its initial value and set neither error nor headline: the
    // caller gets an ordinary outcome, and the failure shows on standard error and in the record.
    logSelfUpdateFailure(ran.error(), env);
    return out;
  }
  if (!ran->replaced) return out;

  // Set before the restart is tried. If that fails, the outcome still says the file was replaced
  // and by which version; success raises it to restarted.
  out.result = selfUpdateEnd::replaced;
  out.NewVersion = ran->newVersion;
  // Must come before the restart, or it would wipe the restart failure recorded below.
  clearSelfUpdateFailure(env);
  // The new launcher's own pass must find the lock free.
  releaseSelfUpdateHold();
  if (auto restarted = restartAfterSelfUpdate(out.InstalledPath, env); !restarted) {
    logSelfUpdateRestartFailure(restarted.error(), env);
  } else {
    out.result = selfUpdateEnd::restarted;
  }
  return out;
}

// --- a pass beside the window --------------------------------------------------------------------

struct selfUpdatePhase::shared {
  // Owned jointly by the phase and its task, so a task that outlives the phase still has a valid
  // mutex and slot to deliver into.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<selfUpdateOutcome> delivered;  // the one-slot queue
};

namespace {

// Takes the delivered outcome out of the slot, waiting until the deadline (none: without limit).
std::optional<selfUpdateOutcome> takeDelivered(selfUpdatePhase::shared& s,
                                               std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lock(s.mu);
  // Testing the slot, not just the signal, covers an outcome delivered before anyone waited as
  // well as spurious wake-ups.
  auto ready = [&] { return s.delivered.has_value(); };
  if (until) {
    if (!s.cv.wait_until(lock, *until, ready)) return std::nullopt;
  } else {
    s.cv.wait(lock, ready);
  }
  auto out = std::move(s.delivered);
  // A moved-from optional still reports a value, so without the reset a second call would take an
  // empty shell as an outcome.
  s.delivered.reset();
  return out;
}

}  // namespace

std::pair<selfUpdateOutcome, bool> selfUpdatePhase::settleWithin(std::chrono::milliseconds within) {
  // mu_ stays locked during the wait, so other callers of this phase queue behind it. The deadline
  // is computed after the lock is obtained: two simultaneous calls of 200 ms can keep the second
  // one for about 400 ms. A duration of zero still takes an outcome already delivered.
  std::lock_guard lock(mu_);
  if (result_) return {*result_, true};
  auto got = takeDelivered(*s_, std::chrono::steady_clock::now() + within);
  if (!got) return {selfUpdateOutcome{}, false};
  // The slot is empty from now on, so this copy is what later calls answer from.
  result_ = std::move(got);
  return {*result_, true};
}

std::pair<selfUpdateOutcome, bool> selfUpdatePhase::outcomeIfSettled() {
  std::lock_guard lock(mu_);
  if (result_) return {*result_, true};
  return {selfUpdateOutcome{}, false};
}

selfUpdateOutcome selfUpdatePhase::settle() {
  std::lock_guard lock(mu_);
  // Without a deadline takeDelivered returns only with a value, which makes the dereference below
  // valid.
  if (!result_) result_ = takeDelivered(*s_, std::nullopt);
  return *result_;
}

std::shared_ptr<selfUpdatePhase> startSelfUpdatePhase(std::function<selfUpdateOutcome()> op) {
  auto s = std::make_shared<selfUpdatePhase::shared>();
  auto phase = std::make_shared<selfUpdatePhase>(s);
  // The task captures the shared slot and not the phase: the phase owns the task, so capturing it
  // would form a cycle that never frees either. The stop token is unnamed and unused, so a stop
  // request does not reach the operation.
  phase->task_.start([s, op = std::move(op)](std::stop_token) {
    // Runs without the slot's mutex; the lock is taken only to store the result, so a timed wait
    // can still end on time.
    selfUpdateOutcome outcome = op();
    {
      std::lock_guard lock(s->mu);
      s->delivered = std::move(outcome);
    }
    s->cv.notify_all();
  });
  return phase;
}

std::shared_ptr<selfUpdatePhase> settledSelfUpdatePhase(const std::string& installedPath) {
  // Uses the same task and slot as a real pass, so outcomeIfSettled answers false until a settle
  // call has taken the outcome.
  return startSelfUpdatePhase([installedPath] {
    selfUpdateOutcome out;
    out.InstalledPath = installedPath;
    return out;
  });
}

std::pair<std::string, std::string> selfUpdateWaitText() {
  return {i18n::T("selfupdate.wait.headline"), i18n::T("selfupdate.wait.detail")};
}

}  // namespace selfmaint

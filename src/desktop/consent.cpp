/*
 * Holds the steps a run shares with the player's window: asking whether to take an optional
 * update, showing how the run ended, setting the last row of buttons and starting the client.
 * askUpdateConsent blocks its calling thread on a one-answer slot that the button actions fill.
 * While it waits, the question is kept in one process-wide record under a mutex, so that other
 * threads can add a verdict beneath it without replacing it. The buttons and refusals at the end
 * are worked out afresh from the saved state and the run's plan.
 */
#include "desktop/consent.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/text.h"
#include "content/cleanup.h"
#include "content/verify.h"
#include "model/run.h"
#include "engine/activation.h"
#include "model/errors.h"
#include "model/failures.h"
#include "engine/launch.h"
#include "model/manifest.h"
#include "model/policy.h"
#include "model/state.h"
#include "model/state_downloads.h"
#include "model/state_install.h"
#include "desktop/texts.h"
#include "desktop/worker.h"
#include "i18n/catalog.h"
#include "ui/profiles.h"

namespace desktop {

using i18n::T;
using model::launcherEnv;

namespace {

// The consent answer: one slot; a second answer while one waits is dropped.
class answerSlot {
 public:
  // The first answer wins, so a quick click on a second button cannot turn it around. Waiters are
  // woken after the lock is released, so they do not wake only to block on it.
  void put(bool value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = value;
    }
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    // The predicate covers an answer given before the wait began, and spurious wake-ups. The value
    // is not cleared, so a slot serves one question only.
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
};

// The window owns its buttons, so an action may reach it through a plain pointer.
std::function<void()> closeAction(const std::shared_ptr<ui::Window>& window) {
  ui::Window* w = window.get();
  return [w] { w->Close(); };
}

// Sums what the unverified items still lack. An item with 30 of 100 bytes adds 70; one with 50 of
// 40 would give -10 and is left out, so it cannot lower the share of the others.
int64_t bytesStillToDownload(const model::launcherState& state) {
  int64_t sum = 0;
  for (const auto& item : state.downloads->items) {
    if (item.state == model::kItemVerified) continue;
    const int64_t rest = item.bytes_total - item.bytes_downloaded;
    if (rest > 0) sum += rest;
  }
  return sum;
}

// The question that waits in the window, if any; the window's status is written under the lock, so a
// verdict never lands after the question was answered.
struct waitingQuestion {
  // Serves only as an identity to compare with and is never dereferenced, so it may outlive the
  // window.
  const ui::Window* window = nullptr;
  std::string headline;
  std::vector<std::string> details;
};
// Held during SetStatus too. The mutex is not recursive, so a SetStatus that came back into one of
// the question functions on the same thread would lock up.
std::mutex gQuestionMu;
waitingQuestion gQuestion;

}  // namespace

// There is one record for the whole process: a new question replaces the earlier one, even that of
// another window.
void showQuestion(const std::shared_ptr<ui::Window>& window, const std::string& headline,
                  const std::vector<std::string>& details) {
  std::lock_guard lock(gQuestionMu);
  gQuestion = {window.get(), headline, details};
  window->SetStatus(headline, details);
}

void questionAnswered(const std::shared_ptr<ui::Window>& window) {
  std::lock_guard lock(gQuestionMu);
  // Clears only this window's question, so a late answer cannot wipe one that another window has
  // put up since.
  if (gQuestion.window == window.get()) gQuestion = {};
}

bool questionWaiting(const std::shared_ptr<ui::Window>& window) {
  std::lock_guard lock(gQuestionMu);
  // The null test is needed: with no question waiting the stored pointer is null as well, and a
  // null window would otherwise match it.
  return window && gQuestion.window == window.get();
}

// Returns false, with nothing written, when this window has no open question; the caller then
// still has the verdict to show.
bool showVerdictUnderQuestion(const std::shared_ptr<ui::Window>& window, const std::string& verdict) {
  std::lock_guard lock(gQuestionMu);
  if (!window || gQuestion.window != window.get()) return false;
  // Starts from the stored details each time, so a second verdict takes the place of the first
  // instead of piling up below it.
  std::vector<std::string> details = gQuestion.details;
  if (verdict != gQuestion.headline) details.push_back(verdict);
  window->SetStatus(gQuestion.headline, detailLines(details));
  return true;
}

std::shared_ptr<ui::Button> newButton(std::string label, std::function<void()> onClick, bool disabled) {
  auto b = std::make_shared<ui::Button>();
  b->Label = std::move(label);
  b->OnClick = std::move(onClick);
  b->Disabled = disabled;
  return b;
}

std::shared_ptr<ui::Button> keyButton(std::string_view key, std::function<void()> onClick, bool disabled) {
  auto b = newButton(i18n::T(key), std::move(onClick), disabled);
  b->LabelKey = std::string(key);
  return b;
}

std::shared_ptr<ui::Button> closeButton(const std::shared_ptr<ui::Window>& window) {
  return keyButton("button.close", closeAction(window));
}

// Returns true without asking when the state cannot be read, when the update is not optional, or
// when the version was chosen explicitly. Otherwise it blocks until a button answers, so it must
// not run on the thread that has to deliver the clicks.
bool askUpdateConsent(const std::shared_ptr<ui::Window>& window, const launcherEnv& env, const model::updateRun& run) {
  auto st = model::ensureState(env);
  if (!st) return true;
  const model::planOutcome plan = model::planOf(run, env);
  if (plan.Decision.Requirement != model::kRequirementOptional || plan.Decision.Explicit) return true;

  std::vector<std::string> details;
  const int64_t rest = bytesStillToDownload(st->state);
  details.push_back(rest > 0 ? T("consent.download", {{"size", model::formatBytes(rest, model::numberStyle::window)}})
                             : T("consent.alreadyDownloaded"));
  const std::string headline =
      T(plan.Decision.Downgrade ? "consent.downgrade" : "consent.available", {{"version", plan.Decision.Version}});
  window->SetTrayUpdateBadge(true);
  // Read once, when the question is built: the extra line and the disabled update button come from
  // the same reading and cannot contradict each other.
  const bool running = engine::clientRunning(env);
  if (running) details.push_back(T("check.optional.clientRunning"));
  showQuestion(window, headline, details);

  // Shared with the button actions, so a click that arrives after this function has returned still
  // finds a live slot.
  auto answer = std::make_shared<answerSlot>();
  window->SetButtons({
      keyButton(
          "button.update", [answer] { answer->put(true); }, running),
      keyButton("button.launchAsIs", [answer] { answer->put(false); }),
      keyButton("button.cancel", closeAction(window)),
  });
  const bool yes = answer->wait();
  // The question is withdrawn before the buttons go, so from here on a late verdict is turned away
  // by showVerdictUnderQuestion.
  questionAnswered(window);
  window->SetButtons({});
  return yes;
}

// The branches go from the most to the least serious: a failure outranks finished work, then come
// a failed check and an unreachable minimum, and only what is left counts as up to date. Returns
// whether the run failed.
bool showUpdateOutcome(const std::shared_ptr<ui::Window>& window, bool plannedWork, const engine::updateVerdict& verdict,
                       const launcherEnv& env, const model::updateRun& run) {
  const model::planOutcome plan = model::planOf(run, env);
  const std::string kept = content::pendingKeptUserDataNotice(run).windowText;
  const std::string cleanup = content::lastVersionsCleanupShortNotice(run, model::numberStyle::window);
  const std::string minimum = model::minimumUnreachableNotice(plan);
  const std::vector<std::string> lines =
      detailLines({installedSummary(env), verdict.checkNotice, minimum, content::lastVerifyNotice(run), kept, cleanup});
  if (verdict.failure) {
    const std::string headline = verdict.unfinished ? T("fail.update") : failureHeadline(*verdict.failure, env, run);
    failInWindow(window, headline, detailLines({model::failureForUser(*verdict.failure), kept, cleanup, lastAttemptLine()}), env);
  } else if (plannedWork) {
    window->SetStatus(T("status.updated"), lines);
  } else if (!verdict.checkNotice.empty()) {
    // The cached list may not know of a newer or required version: not "up to date", and not "the
    // channel lacks the required version" either, which only that old list says (its line stays in
    // the details).
    window->SetStatus(T("status.checkFailed"), lines);
  } else if (!minimum.empty()) {
    window->SetStatus(T("status.requiredMissing"), lines);
  } else {
    window->SetStatus(T("status.upToDate"), lines);
  }
  // Asked after every outcome, a failure included, because a version below the minimum blocks the
  // launch however the run ended.
  if (model::launchBlockedByMinimum(plan, env)) revealOnSilentStart(window, env);
  return verdict.failure.has_value();
}

// A launcher notice with a headline replaces the status set before. The row is built in a fixed
// order: the disabled update button, the notice's download, then the labels from
// finalButtonLabels.
void showFinalButtons(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                      const launcherEnv& env, const std::shared_ptr<model::runSlot>& runs) {
  const std::shared_ptr<model::updateRun> run = runs->current();
  const auto notice = run->activeLauncherNotice();
  const model::launcherNoticeText texts = model::launcherNoticeTexts(notice, model::launcherBuildVersion());
  if (!texts.headline.empty()) window->SetStatus(texts.headline, detailLines({texts.detail}));

  const pendingAnswer pending = updatePendingByState(env, *run);
  // When the state gives no clear answer the badge keeps its last value rather than being switched
  // off.
  if (pending.known) window->SetTrayUpdateBadge(pending.pending);

  std::vector<std::shared_ptr<ui::Button>> row;
  // Shown without an action: an update is waiting, but the running client holds it back.
  if (pending.known && pending.pending && engine::clientRunning(env)) {
    row.push_back(keyButton("button.update", nullptr, true));
  }
  if (const std::string url = model::launcherNoticeDownloadURL(notice); !url.empty() && !texts.headline.empty()) {
    row.push_back(keyButton("launcherNotice.download", [url] { openInBrowser(url); }));
  }
  // Buttons are matched by their translated text, so finalButtonLabels has to use these same keys;
  // a label that equals none of the three gets no button.
  const std::string closeLabel = T("button.close"), retryLabel = T("button.retry"), launchLabel = T("button.launch");
  for (const std::string& label : finalButtonLabels(static_cast<bool>(retry), env, *run)) {
    if (label == closeLabel) {
      row.push_back(closeButton(window));
    } else if (label == retryLabel) {
      row.push_back(keyButton("button.retry", retry));
    } else if (label == launchLabel) {
      // The window owns its buttons, so a shared pointer held here would keep the window alive
      // through its own button. The slot of runs is captured, not today's run, so a click uses the
      // run that is current by then.
      std::weak_ptr<ui::Window> weak = window;
      row.push_back(keyButton("button.launch", [weak, env, runs] {
        if (auto w = weak.lock()) launchFromWindow(w, env, runs);
      }));
    }
  }
  window->SetButtons(std::move(row));
  // A hidden window has shown the notice to nobody, so it is confirmed only when the window is
  // visible.
  if (window->Visible()) content::confirmKeptUserDataAnnounced(env, *run);
}

// Close is always offered, and at most one of Retry and Launch: a refused launch with no retry
// action leaves Close alone.
std::vector<std::string> finalButtonLabels(bool hasRetryAction, const launcherEnv& env, const model::updateRun& run) {
  std::vector<std::string> labels{T("button.close")};
  if (!launchRefusal(env, run).headline.empty()) {
    if (hasRetryAction) labels.push_back(T("button.retry"));
  } else {
    labels.push_back(T("button.launch"));
  }
  return labels;
}

// An empty headline means the launch is allowed. The minimum is tested first, so it is the reason
// given even when the files are missing too.
refusal launchRefusal(const launcherEnv& env, const model::updateRun& run) {
  if (model::launchBlockedByMinimum(model::planOf(run, env), env)) return {T("fail.minimum"), T("refusal.minimum.detail")};
  if (!activeVersion(env).empty()) {
    if (payloadReady(env)) return {};
    return {T("refusal.notInstalled"), T("refusal.installing.detail")};
  }
  return {T("refusal.notInstalled"), T("refusal.noVersion.detail", {{"retry", T("button.retry")}})};
}

// An unreadable state and a state without an active version both give "", so callers treat the two
// alike.
std::string activeVersion(const launcherEnv& env) {
  auto st = model::ensureState(env);
  if (!st) return "";
  return base::trimmed(st->state.install->active_version);
}

bool payloadReady(const launcherEnv& env) {
  const std::string version = activeVersion(env);
  if (version.empty()) return false;
  // Tests only that the payload file exists, not what is in it; the version is read from the state
  // on each call.
  return base::fs::exists(engine::resolvePayloadPath(env.rootDir, version, env.payloadRelpath));
}

// Each of the three actions holds the window, so it lives at least as long as the leaver.
windowLeaver leaverOf(const std::shared_ptr<ui::Window>& window) {
  return {
      [window] { window->Close(); },
      [window] { window->Quit(); },
      [window] { return window->Resident(); },
  };
}

void leaveAfterLaunch(const windowLeaver& window) {
  if (window.Resident()) {
    window.Close();
  } else {
    window.Quit();
  }
}

// Returns as soon as the task is started. Cancelling the profile choice starts nothing; when no
// choice is requested, the profile stays empty.
void launchFromWindow(const std::shared_ptr<ui::Window>& window, const launcherEnv& env,
                      const std::shared_ptr<model::runSlot>& runs, std::chrono::milliseconds leaveAfter) {
  std::string profile;
  if (ui::AuthProfileRequested()) {
    auto [text, confirmed] = window->PickAuthProfile();
    if (!confirmed) return;
    profile = std::move(text);
  }
  // Everything is captured by value, because the task outlives this call and the references passed
  // to it.
  window->Tasks()->start([window, profile, env, runs, leaveAfter](std::stop_token stop) {
    // The launch's check lands in the window's current run.
    auto run = runs->current();
    if (auto s = engine::startPayloadAs(window.get(), profile, env, *run); !s) {
      window->Fail(T("fail.launch"), {s.error().message()});
      return;
    }
    // The client is already running here, but its files could not all be repaired, so the window
    // stays open with the notice instead of leaving after the delay.
    if (auto report = run->lastVerifyReport(); report && report->result == content::kVerifyUnrepaired) {
      window->SetStatus(T("status.clientStarted"), detailLines({content::verifyNotice(*report)}));
      return;
    }
    // The window's end cuts the wait short: there is nothing left to hide or close.
    if (base::sleepFor(stop, leaveAfter)) leaveAfterLaunch(leaverOf(window));
  });
}

}  // namespace desktop

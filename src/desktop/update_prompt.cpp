/*
 * Asks the user about an optional update, waits for the click and carries out the choice.
 * startUpdatePrompt takes the watch's flag and starts a task; in it askUpdateAnswer draws the
 * question and blocks on a slot shared with the button callbacks, waking at intervals to look at
 * the client again. The answer then leads either to the resident update or to a write to the
 * notification memory followed by the outcome view. One slot serves each redraw of the same
 * question, so a click on buttons about to be replaced still counts.
 */
#include "desktop/update_prompt.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "engine/launch.h"
#include "desktop/consent.h"
#include "desktop/texts.h"
#include "desktop/watch.h"
#include "i18n/catalog.h"
#include "model/state.h"
#include "ui/window.h"
#include "model/state_notifications.h"
#include "model/version.h"

namespace desktop {

namespace {

// The one-slot answer queue: the first answer counts, later clicks are dropped.
struct answerSlot {
  // Guards the answer, which the window's thread writes and the prompt's task reads.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;

  void put(std::string_view a) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = std::string(a);
    }
    // Notified after the lock is released, so the woken task need not wait for this thread to
    // leave the mutex.
    cv.notify_all();
  }
  // The answer, or none when the time passed first.
  std::optional<std::string> waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    // The predicate catches an answer put before the wait began and ignores spurious wakeups.
    cv.wait_for(lock, timeout, [this] { return answer.has_value(); });
    // Copied, not taken out: the slot stays full, so put keeps dropping clicks that arrive after
    // the answer was read.
    return answer;
  }
};

// The catalog key of an answer's button label.
std::string_view updateAnswerKey(std::string_view answer) {
  if (answer == kAnswerUpdateNow) return "button.updateNow";
  if (answer == kAnswerRemindLater) return "button.remindLater";
  if (answer == kAnswerSkipVersion) return "button.skipVersion";
  return {};
}

// "HH:MM" of the time on the local clock.
std::string localHoursMinutes(base::TimePoint t) {
  const base::LocalTime local = base::toLocal(t);
  // Both fields are padded to two digits: five past nine gives "09:05".
  return fmt::format("{:02}:{:02}", local.hour, local.minute);
}

void showPrompt(const std::shared_ptr<ui::Window>& window, bool clientRunning, const promptSubject& subject,
                  const std::shared_ptr<answerSlot>& slot) {
  auto [headline, detail] = residentCheckText(clientRunning, subject.decision);
  showQuestion(window, headline, detailLines({detail}));
  std::vector<std::shared_ptr<ui::Button>> buttons;
  for (std::string_view answer : updatePromptAnswers) {
    auto b = std::make_shared<ui::Button>();
    b->Label = updateAnswerLabel(answer);
    b->LabelKey = std::string(updateAnswerKey(answer));  // a language pick relabels it
    b->Disabled = updateAnswerDisabled(answer, clientRunning);
    // The callback shares ownership of the slot, so a late click never touches freed memory; the
    // captured view points at a constant with static lifetime.
    if (!b->Disabled) b->OnClick = [slot, answer] { slot->put(answer); };
    buttons.push_back(std::move(b));
  }
  window->SetButtons(std::move(buttons));
}

}  // namespace

std::string updateAnswerLabel(std::string_view answer) {
  const std::string_view key = updateAnswerKey(answer);
  return key.empty() ? std::string() : i18n::T(key);
}

bool updateAnswerDisabled(std::string_view answer, bool clientRunning) {
  return answer == kAnswerUpdateNow && clientRunning;
}

bool promptAnswersDiffer(bool oldClientRunning, bool newClientRunning) {
  for (std::string_view answer : updatePromptAnswers) {
    // From false to true, update_now goes from enabled to disabled, so the result is true; equal
    // client states give false.
    if (updateAnswerDisabled(answer, oldClientRunning) != updateAnswerDisabled(answer, newClientRunning)) return true;
  }
  return false;
}

std::pair<std::string, std::string> updateAnswerOutcomeText(std::string_view answer, std::string_view version,
                                                            base::TimePoint remindUntil) {
  i18n::Args v{{"version", std::string(version)}};
  if (answer == kAnswerRemindLater) {
    return {i18n::T("prompt.remindLater.headline"),
            i18n::T("prompt.remindLater.detail", v, {{"time", localHoursMinutes(remindUntil)}})};
  }
  if (answer == kAnswerSkipVersion) {
    return {i18n::T("prompt.skip.headline", v), i18n::T("prompt.skip.detail", {{"check", i18n::T("tray.menu.check")}})};
  }
  // An empty headline tells applyUpdateAnswer to leave the status as it is.
  return {};
}

base::TimePoint rememberRemindLater(base::TimePoint now, const model::launcherEnv& env) {
  // With the period of 25 minutes, a click at 14:50 gives 15:15.
  const base::TimePoint until = now + kRemindLaterPeriod;
  updateNotifications(
      [text = base::formatRFC3339(until)](model::notificationState& n) {
        n.remind_later_until = text;
        n.last_tray_notified_version.clear();
      },
      env);
  return until;
}

// Only builds the change; nothing is stored until updateNotifications is given it.
notificationChange rememberSkippedVersion(std::string version) {
  return [version = std::move(version)](model::notificationState& n) {
    if (model::containsVersion(n.ignored_versions, version)) return;
    n.ignored_versions.push_back(version);
    n.ignored_versions.markSet();
  };
}

std::string askUpdateAnswer(const std::shared_ptr<ui::Window>& window, bool clientRunning,
                            const promptSubject& subject, const promptProbe& probe) {
  auto slot = std::make_shared<answerSlot>();
  auto running = probe.clientRunning ? probe.clientRunning : engine::clientRunning;
  // The client state the visible buttons were drawn for; later readings are compared with it, not
  // with the previous reading.
  bool shown = clientRunning;
  showPrompt(window, shown, subject, slot);
  for (;;) {
    if (auto answer = slot->waitFor(probe.every)) {
      questionAnswered(window);
      window->SetButtons({});
      return *answer;
    }
    const bool now = running(subject.env);
    if (promptAnswersDiffer(shown, now)) {
      shown = now;
      showPrompt(window, shown, subject, slot);
    }
  }
}

void applyUpdateAnswer(const std::shared_ptr<ui::Window>& window, std::string_view answer,
                       const promptSubject& subject, const std::shared_ptr<model::runSlot>& runs) {
  // Stays at its zero value for a skipped version, whose outcome text does not read it.
  base::TimePoint until{};
  if (answer == kAnswerRemindLater) {
    until = rememberRemindLater(base::now(), subject.env);
  } else if (answer == kAnswerSkipVersion) {
    updateNotifications(rememberSkippedVersion(subject.decision.Version), subject.env);
  }
  auto [headline, detail] = updateAnswerOutcomeText(answer, subject.decision.Version, until);
  if (!headline.empty()) window->SetStatus(headline, detailLines({detail, installedSummary(subject.env)}));
  showFinalButtons(window, nullptr, subject.env, runs);
}

void startUpdatePrompt(updateWatch& watch, const std::shared_ptr<ui::Window>& window, bool clientRunning,
                       promptSubject subject, promptProbe probe) {
  // The watch is captured by reference and relies on startHoldingUpdating to keep it alive; the
  // rest is owned by the task, which outlives this call.
  watch.startHoldingUpdating([&watch, window, clientRunning, subject = std::move(subject), probe = std::move(probe)] {
    std::string answer = askUpdateAnswer(window, clientRunning, subject, probe);
    if (answer == kAnswerUpdateNow) {
      // Called inside the task, so the flag is held without a gap from the question to the start
      // of the update.
      watch.steps.residentUpdate(window, kActionOffer, consent::given, subject.env);
    } else {
      applyUpdateAnswer(window, answer, subject, watch.runs);
    }
  });
}

}  // namespace desktop

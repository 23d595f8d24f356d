// desktop: the update prompt, the three-way question that follows the balloon of an optional update:
// update now, remind me later, or skip this version.
//
// The question waits in the window (which may be hidden in the tray) for as long as it takes. "Update
// now" is disabled while the game client runs; the client is asked again every 5 seconds and the
// question is redrawn when that changes which answers are enabled. "Update now" starts a resident
// update at once (desktop/resident.h); the other two answers are remembered in the state's
// notification memory, which the silent-start rule reads, and their outcome is shown with the final
// buttons.
//
// Threads: the prompt runs on a task of its own while it holds the watch's `updating` flag; its button
// actions run on the window's thread and only queue the answer. Nothing fails: a memory that cannot
// be written is ignored and the outcome is shown all the same.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "model/env.h"
#include "model/policy.h"
#include "desktop/resident.h"

namespace ui {
class Window;
}

namespace desktop {

class updateWatch;

// updateAnswer values, in the order the prompt offers them (updatePromptAnswers).
inline constexpr std::string_view kAnswerUpdateNow = "update_now";
inline constexpr std::string_view kAnswerRemindLater = "remind_later";
inline constexpr std::string_view kAnswerSkipVersion = "skip_version";
inline constexpr std::string_view updatePromptAnswers[] = {kAnswerUpdateNow, kAnswerRemindLater, kAnswerSkipVersion};

// How long "Remind me later" keeps the launcher quiet.
inline constexpr std::chrono::minutes kRemindLaterPeriod{25};
// How often the prompt asks whether the client runs.
inline constexpr std::chrono::seconds kPromptClientRecheck{5};

// What the prompt works on: the run's settings and the check's decision.
struct promptSubject {
  model::launcherEnv env;
  model::targetDecision decision;
};

// How the prompt learns whether the client runs, and how often it asks (tests shorten it).
struct promptProbe {
  std::function<bool(const model::launcherEnv&)> clientRunning;  // none: engine::clientRunning
  std::chrono::milliseconds every = kPromptClientRecheck;
};

// Takes the watch's updating flag; when that fails, nothing. Otherwise asks on a task of its own and
// then runs the resident update ("update_now") or applies the answer; the flag is cleared at the end.
void startUpdatePrompt(updateWatch& watch, const std::shared_ptr<ui::Window>& window, bool clientRunning,
                       promptSubject subject, promptProbe probe = {});

// Shows the question and waits without limit for an answer.
std::string askUpdateAnswer(const std::shared_ptr<ui::Window>& window, bool clientRunning,
                            const promptSubject& subject, const promptProbe& probe = {});

// Remembers the answer and shows its outcome with the final buttons of the window's runs.
void applyUpdateAnswer(const std::shared_ptr<ui::Window>& window, std::string_view answer,
                       const promptSubject& subject, const std::shared_ptr<model::runSlot>& runs);

// "button.updateNow", "button.remindLater", "button.skipVersion" in the current language; "" else.
std::string updateAnswerLabel(std::string_view answer);
// Only "Update now" while the client runs.
bool updateAnswerDisabled(std::string_view answer, bool clientRunning);
// The outcome's headline and detail; the time is shown in local time as HH:MM.
std::pair<std::string, std::string> updateAnswerOutcomeText(std::string_view answer, std::string_view version,
                                                            base::TimePoint remindUntil);
// Stores remind_later_until = now + 25 minutes (UTC, RFC 3339) and empties the announced version;
// returns the remind-until time.
base::TimePoint rememberRemindLater(base::TimePoint now, const model::launcherEnv& env);
// Appends the version to ignored_versions unless the list already holds it (model::sameVersion).
notificationChange rememberSkippedVersion(std::string version);
// Whether any answer's disabled state differs between the two client states.
bool promptAnswersDiffer(bool oldClientRunning, bool newClientRunning);

}  // namespace desktop

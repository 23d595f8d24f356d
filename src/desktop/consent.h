// desktop: the three moments of a windowed update run that meet the user: the consent question for
// an optional update, the outcome view after the last step, and the final row of buttons with the
// Play button that starts the client and then hides or closes the window.
//
// Uses the window's setters (ui/window.h), the state file, the plan, the latest check's report and the
// launcher notice of the window's run (model/run.h), the verification and cleanup notices (content)
// and the texts of desktop/texts.h. What outlives the call (the buttons' actions) keeps the window's
// runs (model::runSlot) and goes by the run current when it acts.
//
// Threads: askUpdateConsent, showUpdateOutcome and showFinalButtons run on the task of an update run
// (the worker's or the resident update's), never on the window's thread: the consent question blocks
// its caller until the user answers. Button actions run on the window's thread; Play hands the start
// to a task of the window's owner (ui::Window::Tasks). Nothing here fails its caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/update.h"
#include "model/env_fwd.h"
#include "ui/window.h"

namespace desktop {

// True to go on with the update. Asks only when the run's planned target is optional and was not
// asked for explicitly; an unreadable state goes on without a question. No time limit.
bool askUpdateConsent(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env,
                      const model::updateRun& run);

// A question whose buttons wait for the user (the consent question, the update prompt) keeps its text
// while they wait: a check that reports meanwhile (a tray check) puts its verdict under it.
// showQuestion sets the window's status to the question and remembers it until questionAnswered.
void showQuestion(const std::shared_ptr<ui::Window>& window, const std::string& headline,
                  const std::vector<std::string>& details);
void questionAnswered(const std::shared_ptr<ui::Window>& window);
// Whether a question waits in the window.
bool questionWaiting(const std::shared_ptr<ui::Window>& window);
// While a question waits: shows it again with the verdict as its last detail line (unless the
// question's headline says the same already) and returns true. False, showing nothing, otherwise.
bool showVerdictUnderQuestion(const std::shared_ptr<ui::Window>& window, const std::string& verdict);

// Shows the outcome of a run that went through its rows, from the run's final checks (recorded by
// the run, engine::settleUpdateRun); true when one of them failed: a required update that stayed
// unfinished, or a client that cannot start; then the failure view is shown. A run that had to use
// the cached release list is not "up to date": its headline says the server could not be reached.
bool showUpdateOutcome(const std::shared_ptr<ui::Window>& window, bool plannedWork, const engine::updateVerdict& verdict,
                       const model::launcherEnv& env, const model::updateRun& run);

// The final view's notice, tray badge and buttons, by the window's current run. retry may be empty
// (no Try again button).
void showFinalButtons(const std::shared_ptr<ui::Window>& window, const std::function<void()>& retry,
                      const model::launcherEnv& env, const std::shared_ptr<model::runSlot>& runs);

// The labels of the fixed part of the final row: "button.close", then "button.retry" (only with a retry
// action, when the launch is refused) or "button.launch" (when it is not).
std::vector<std::string> finalButtonLabels(bool hasRetryAction, const model::launcherEnv& env,
                                           const model::updateRun& run);

// Why the client cannot be started now; an empty headline when it can.
struct refusal {
  std::string headline;
  std::string detail;
};
// (A plan of the run from the server with a minimum above the active version refuses.)
refusal launchRefusal(const model::launcherEnv& env, const model::updateRun& run);

// The state's active version, trimmed; "" when the state cannot be loaded.
std::string activeVersion(const model::launcherEnv& env);
// The active version is set and its payload file exists.
bool payloadReady(const model::launcherEnv& env);

// What the launch needs of the window after starting the client.
struct windowLeaver {
  std::function<void()> Close;
  std::function<void()> Quit;
  std::function<bool()> Resident;
};
windowLeaver leaverOf(const std::shared_ptr<ui::Window>& window);
// A resident window hides to the tray (Close); any other is destroyed (Quit).
void leaveAfterLaunch(const windowLeaver& window);

// One button of a row; a button without an action reacts but does nothing.
std::shared_ptr<ui::Button> newButton(std::string label, std::function<void()> onClick, bool disabled = false);
// A button labelled with the catalog text of `key`, which the window fetches again after a change of
// the interface language.
std::shared_ptr<ui::Button> keyButton(std::string_view key, std::function<void()> onClick, bool disabled = false);
// "Close": closes the window (an update window hides to its tray).
std::shared_ptr<ui::Button> closeButton(const std::shared_ptr<ui::Window>& window);

// How long the window stays after the client started, before it hides or closes.
inline constexpr std::chrono::milliseconds kLeaveAfterLaunch{700};

// The Play button's action (window's thread): the account profile question when Ctrl and Alt are
// held, then a task of the window's owner that starts the client and, `leaveAfter` later, leaves the
// window; when the window's tasks are stopped meanwhile it does not leave. The start's check lands in
// the window's current run.
void launchFromWindow(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env,
                      const std::shared_ptr<model::runSlot>& runs,
                      std::chrono::milliseconds leaveAfter = kLeaveAfterLaunch);

}  // namespace desktop

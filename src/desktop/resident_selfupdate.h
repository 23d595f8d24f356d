// desktop: the resident launcher's own self-update step, run by the update watch before every
// manifest check.
//
// When the step is due (or the user asked for a check) and nobody is busy, it tidies up after an
// earlier self-update, asks whether a newer launcher release exists, and if so runs one self-update
// phase with the agent pipe server stopped around it. A phase that restarted the launcher asks the
// window to quit, and the watch's loop ends. The step keeps its own schedule in the watch, so the
// release document is looked at about once per interval, not on every pass.
//
// The decisions (residentSelfUpdateStepManual) are independent of the window and the platform: every
// effect is passed in. selfUpdateStep and selfUpdateStepManual wire them to the install gate, the
// watch, the window, selfmaint's release check and phase, and the agent channel.
//
// Threads: the watch's loop task only (the schedule belongs to it). Nothing fails:
// failures of the release check and the phase are recorded by selfmaint.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/time.h"
#include "model/env_fwd.h"
#include "engine/hooks.h"

namespace ui {
class Window;
}

namespace desktop {

class updateWatch;

// Whether a pass of the watch was asked for by the user or came from its timer.
enum class passKind { automatic, manual };

// When the next automatic self-update step is due and how far each step moves it.
struct residentSelfUpdateSchedule {
  base::TimePoint next{};
  base::Duration interval{};

  // Due at `now` when now is not before next.
  bool due(base::TimePoint now) const;
  // next = now + every().
  void postpone(base::TimePoint now);
  // The interval, or 24 hours when it is below one nanosecond.
  base::Duration every() const;
};

// What kept the step from running, taken once at its start.
struct residentBusy {
  bool gate = false;      // the install gate is held
  bool updating = false;  // the watch's updating flag is set
  bool visible = false;   // the window is visible
  bool any() const { return gate || updating || visible; }
  // A visible window does not keep a manual step from running.
  bool blocksManual() const { return gate || updating; }
};

// The step's result is the pass's own value: notDue, postponed, fresh, restarted, skipped or stayed.
using selfUpdateResult = engine::selfUpdateEnd;
inline constexpr auto selfUpdateResultName = engine::selfUpdateEndName;

// The effects of one step.
struct selfUpdateOps {
  std::function<residentBusy()> busy;
  std::function<void()> cleanup;
  std::function<bool()> available;
  std::function<void()> suspend;
  std::function<engine::selfUpdateOutcome()> phase;
  std::function<void()> resume;
  std::function<void()> quit;
};

// The step's decisions.
selfUpdateResult residentSelfUpdateStepManual(base::TimePoint now, residentSelfUpdateSchedule& schedule,
                                              passKind kind, const selfUpdateOps& ops);

// The step with the watch's schedule, agent channel and selfReplaced flag, at the current time.
selfUpdateResult selfUpdateStepManual(updateWatch& watch, const std::shared_ptr<ui::Window>& window, passKind kind,
                                      const model::launcherEnv& env);
// The automatic step.
selfUpdateResult selfUpdateStep(updateWatch& watch, const std::shared_ptr<ui::Window>& window,
                                const model::launcherEnv& env);

}  // namespace desktop

/*
 * Checks the self-update of a resident launcher from the inside out: the arithmetic of the
 * schedule, the decisions of one step, then that step attached to a watch with a real named pipe
 * and real files. A step asks whether anything is busy, cleans up, looks for a newer release,
 * takes the agent channel down, runs the phase, and then either brings the channel up again or
 * quits. It ends early at an answer that rules out the rest. The release check and the phase are
 * played, so no release is fetched or installed.
 */
#include "desktop/resident_selfupdate.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/channel.h"
#include "base/fs.h"
#include "model/installgate.h"
#include "desktop/watch.h"
#include "selfmaint/autostart.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"
#include "win/pipe.h"

namespace {

using namespace std::chrono_literals;
using desktop::passKind;
using desktop::selfUpdateResult;
using testing_support::eventually;

// A fixed moment keeps the schedule arithmetic independent of the clock.
const base::TimePoint kT0 = base::fromUnix(1'700'000'000);

TEST(SelfUpdateSchedule, DuePostponeEvery) {
  desktop::residentSelfUpdateSchedule s{kT0 + 1h, 1h};
  EXPECT_FALSE(s.due(kT0 + 59min));
  EXPECT_TRUE(s.due(kT0 + 1h));  // not before next
  EXPECT_TRUE(s.due(kT0 + 2h));
  // The new time counts from the moment passed in, not from the old next: 90 minutes plus the 1h
  // interval gives 150, where the old next of 60 would have given 120.
  s.postpone(kT0 + 90min);
  EXPECT_EQ(s.next, kT0 + 150min);
  // A zero or negative interval falls back to a day, which keeps the step from being due without
  // pause; the smallest positive one is kept as it is.
  EXPECT_EQ((desktop::residentSelfUpdateSchedule{kT0, base::Duration(0)}).every(), 24h);
  EXPECT_EQ((desktop::residentSelfUpdateSchedule{kT0, base::Duration(-5)}).every(), 24h);
  EXPECT_EQ((desktop::residentSelfUpdateSchedule{kT0, base::Duration(1)}).every(), base::Duration(1));
}

// --- the decisions, with every effect played and logged -----------------------------------------

struct stepCase {
  const char* name;
  passKind kind;
  // Places now five minutes after next when true, five minutes before it when false.
  bool due;
  desktop::residentBusy busy;
  bool available;
  // Matters only in cases that get as far as the phase.
  engine::selfUpdateOutcome outcome;
  selfUpdateResult want;
  // The exact calls in their order, so an extra, missing or misplaced effect fails the case.
  std::vector<std::string> effects;
  bool moved;  // the schedule moved one interval past now
};

// The order of the two ifs matters: replaced overrides skipped, and restarted counts only together
// with replaced. With all three false the result keeps its default, which the cases use as
// "already current".
engine::selfUpdateOutcome outcomeOf(bool replaced, bool restarted, bool skipped) {
  engine::selfUpdateOutcome o;
  if (skipped) o.result = engine::selfUpdateEnd::skipped;
  if (replaced) o.result = restarted ? engine::selfUpdateEnd::restarted : engine::selfUpdateEnd::replaced;
  return o;
}

TEST(ResidentSelfUpdateStep, DecisionsAndEffects) {
  const engine::selfUpdateOutcome current = outcomeOf(false, false, false);
  // The full pass of a process that goes on running: the channel is suspended before the phase and
  // resumed after it.
  const std::vector<std::string> phaseAndResume = {"busy", "cleanup", "available", "suspend", "phase", "resume"};
  const stepCase cases[] = {
      // Automatic steps.
      {"before next: nothing at all", passKind::automatic, false, {}, true, current, selfUpdateResult::notDue, {}, false},
      {"gate held", passKind::automatic, true, {true, false, false}, true, current, selfUpdateResult::postponed,
       {"busy"}, false},
      {"update running", passKind::automatic, true, {false, true, false}, true, current, selfUpdateResult::postponed,
       {"busy"}, false},
      {"window open", passKind::automatic, true, {false, false, true}, true, current, selfUpdateResult::postponed,
       {"busy"}, false},
      {"no newer release", passKind::automatic, true, {}, false, current, selfUpdateResult::fresh,
       {"busy", "cleanup", "available"}, true},
      {"current after the phase", passKind::automatic, true, {}, true, current, selfUpdateResult::stayed,
       phaseAndResume, true},
      {"replaced without restart", passKind::automatic, true, {}, true, outcomeOf(true, false, false),
       selfUpdateResult::stayed, phaseAndResume, true},
      {"deferred or lock held", passKind::automatic, true, {}, true, outcomeOf(false, false, true),
       selfUpdateResult::skipped, phaseAndResume, false},
      {"restarted: quit, channel stays down", passKind::automatic, true, {}, true, outcomeOf(true, true, false),
       selfUpdateResult::restarted, {"busy", "cleanup", "available", "suspend", "phase", "quit"}, false},
      // Manual steps ignore the schedule and a visible window.
      {"manual before next", passKind::manual, false, {}, false, current, selfUpdateResult::fresh,
       {"busy", "cleanup", "available"}, true},
      {"manual with the window open", passKind::manual, false, {false, false, true}, true, current,
       selfUpdateResult::stayed, phaseAndResume, true},
      {"manual while an update waits for consent", passKind::manual, true, {false, true, true}, true, current,
       selfUpdateResult::postponed, {"busy"}, false},
      {"manual with the gate held", passKind::manual, true, {true, false, false}, true, current,
       selfUpdateResult::postponed, {"busy"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> effects;
    desktop::selfUpdateOps ops;
    ops.busy = [&] {
      effects.push_back("busy");
      return c.busy;
    };
    ops.cleanup = [&] { effects.push_back("cleanup"); };
    ops.available = [&] {
      effects.push_back("available");
      return c.available;
    };
    ops.suspend = [&] { effects.push_back("suspend"); };
    ops.phase = [&] {
      effects.push_back("phase");
      return c.outcome;
    };
    ops.resume = [&] { effects.push_back("resume"); };
    ops.quit = [&] { effects.push_back("quit"); };
    const base::TimePoint next = kT0 + 1h;
    desktop::residentSelfUpdateSchedule schedule{next, 1h};
    // With next at kT0 + 60min, a due case runs at kT0 + 65min and a moved schedule then stands at
    // kT0 + 125min. A manual case before next runs at kT0 + 55min and moves it to kT0 + 115min.
    const base::TimePoint now = c.due ? next + 5min : next - 5min;
    // Comparing names instead of enum values makes a failure readable.
    EXPECT_EQ(desktop::selfUpdateResultName(desktop::residentSelfUpdateStepManual(now, schedule, c.kind, ops)),
              desktop::selfUpdateResultName(c.want))
        << c.name;
    EXPECT_EQ(effects, c.effects) << c.name;
    // A postponed, skipped or restarted step leaves next alone, so a step that was due stays due
    // and is tried again without waiting an interval.
    EXPECT_EQ(schedule.next, c.moved ? now + 1h : next) << c.name;
  }
}

// --- the step of a watch: the agent channel, the clean-up and selfReplaced ------------------------

class WatchSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    // Pipe names are shared across processes, so the process id and a counter keep parallel runs
    // and successive tests off each other's pipe.
    env.environment = "rsu" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
    auto session = win::CurrentSessionID();
    ASSERT_TRUE(session);
    pipeName = agent::agentPipeName(env.environment, *session);
    auto path = selfmaint::currentLauncherPath(env);
    ASSERT_TRUE(path);
    // A leftover copy is planted beside the launcher; whether it survives tells if the clean-up
    // ran.
    oldCopy = *path + ".old";
    ASSERT_TRUE(base::fs::writeFile(oldCopy, "MZ old"));
  }
  void TearDown() override {
    // Null when a test ended before watchWith created the channel.
    if (channel) channel->suspend();
  }

  // Dials the pipe as a client would, so the answer does not depend on what the channel reports
  // about itself.
  bool served() { return static_cast<bool>(win::DialNamedPipe(pipeName)); }

  // A watch due now whose release check and phase are played.
  std::shared_ptr<desktop::updateWatch> watchWith(engine::selfUpdateOutcome outcome) {
    channel = agent::newAgentChannel(
        env, [](const base::Error&) {},
        [](const agent::agentRequest&, const agent::agentSender&, model::launcherEnv) {});
    auto w = desktop::newUpdateWatch(channel, 1h, std::make_shared<base::taskOwner>(),
                                     std::make_shared<model::runSlot>());
    // One minute in the past makes an automatic step due at once.
    w->selfUpdate.next = base::now() - 1min;
    w->steps.selfUpdateAvailable = [](const model::launcherEnv&) { return true; };
    // The lambda holds the fixture's this pointer, so the watch must not be used after the test;
    // the outcome is captured by value because the parameter ends with this call.
    w->steps.performSelfUpdatePhase = [this, outcome](const model::launcherEnv&) {
      // Noted while the phase runs, since afterwards the channel may already be up again.
      servedDuringPhase = served();
      ++phases;
      return outcome;
    };
    return w;
  }

  testing_support::TempDir root;
  // Built from root.path(), so root has to stay declared before it.
  model::launcherEnv env = testing_support::runEnv(root.path());
  std::string pipeName;
  std::string oldCopy;
  std::shared_ptr<agent::agentChannel> channel;
  // Empty means that the phase never ran, which is different from a pipe found down.
  std::optional<bool> servedDuringPhase;
  int phases = 0;
};

TEST_F(WatchSelfUpdate, PipeServerIsDownForThePhaseAndUpAgainAfter) {
  auto w = watchWith(outcomeOf(false, false, false));
  channel->serve();
  ASSERT_TRUE(eventually([&] { return served(); }));
  EXPECT_EQ(desktop::selfUpdateStep(*w, nullptr, env), selfUpdateResult::stayed);
  EXPECT_EQ(servedDuringPhase, std::optional<bool>(false));
  // One server from serve() and one from the resume after the phase.
  EXPECT_EQ(channel->serversStarted(), 2u);
  EXPECT_TRUE(eventually([&] { return served(); }));
  // The previous copy beside the installed launcher was tidied away first.
  EXPECT_FALSE(base::fs::exists(oldCopy));
  EXPECT_FALSE(w->selfReplaced);
}

TEST_F(WatchSelfUpdate, RestartLeavesThePipeDownAndQuitsTheWindow) {
  SKIP_WITHOUT_DISPLAY();
  testing_support::windowThread window(testing_support::plainWindowOptions(/*hidden=*/true));
  ASSERT_TRUE(window);
  auto w = watchWith(outcomeOf(true, true, false));
  channel->serve();
  ASSERT_TRUE(eventually([&] { return served(); }));
  EXPECT_EQ(desktop::selfUpdateStep(*w, window.window(), env), selfUpdateResult::restarted);
  // The quit has to end the window itself, so the test waits for that instead of closing it.
  EXPECT_TRUE(window->Done().waitFor(60s));
  // The suspend waited for the server's end, and no server was started after it.
  EXPECT_EQ(channel->serversStarted(), 1u);
  EXPECT_FALSE(served());
}

TEST_F(WatchSelfUpdate, ReplacedWithoutRestartStopsLaterCleanUps) {
  auto w = watchWith(outcomeOf(true, false, false));
  // Manual, because this pass moves the schedule an hour on and an automatic second pass would not
  // be due. Its clean-up still removes the planted copy, as selfReplaced is set only by the phase
  // that follows.
  EXPECT_EQ(desktop::selfUpdateStepManual(*w, nullptr, passKind::manual, env), selfUpdateResult::stayed);
  EXPECT_TRUE(w->selfReplaced);
  // The process still runs the old code: the copy left now must stay.
  ASSERT_TRUE(base::fs::writeFile(oldCopy, "MZ old"));
  EXPECT_EQ(desktop::selfUpdateStepManual(*w, nullptr, passKind::manual, env), selfUpdateResult::stayed);
  EXPECT_TRUE(base::fs::exists(oldCopy));
  // Just the clean-up is dropped after a replacement; the phase ran in both passes.
  EXPECT_EQ(phases, 2);
}

TEST_F(WatchSelfUpdate, BusyGateOrUpdatingPostponesWithoutNetwork) {
  auto w = watchWith(outcomeOf(false, false, false));
  w->steps.selfUpdateAvailable = [&](const model::launcherEnv&) {
    ADD_FAILURE() << "no release check while busy";
    return false;
  };
  model::installLease other = model::tryHoldInstallGate();
  ASSERT_TRUE(other);
  EXPECT_EQ(desktop::selfUpdateStepManual(*w, nullptr, passKind::manual, env), selfUpdateResult::postponed);
  // Given back first, so that the next postponement can come only from the updating flag.
  other.reset();
  ASSERT_TRUE(w->tryTakeUpdating());
  EXPECT_EQ(desktop::selfUpdateStep(*w, nullptr, env), selfUpdateResult::postponed);
  w->releaseUpdating();
  // The busy question comes before the clean-up, so the planted copy is untouched as well.
  EXPECT_TRUE(base::fs::exists(oldCopy));
  EXPECT_EQ(phases, 0);
}

}  // namespace

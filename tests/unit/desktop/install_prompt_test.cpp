/*
 * Plays the install question on a real window: a click on Install tries an elevated install, and
 * an error there leads to a fallback that runs from the data root. Both steps are lambdas that
 * record their calls, so nothing is installed; window, phase and counters then tell which way the
 * flow went. Where the fallback fails too, a second click shows that the question can be repeated.
 * A separate test runs the real fallback copy in a temporary directory.
 */
#include "desktop/install_prompt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "i18n/catalog.h"
#include "selfmaint/elevation.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"

namespace {

using namespace std::chrono_literals;
using i18n::T;
using testing_support::eventually;
using testing_support::viewOf;

// Just values handed back by the played steps; the two paths differ so that the path in the new
// phase tells which step supplied it.
constexpr const char* kMachinePath = "C:\\Program Files\\Dunmere\\zel-28\\zel27-launcher.exe";
constexpr const char* kProfilePath = "C:\\users\\me\\zel\\zel27-launcher.exe";

struct promptCase {
  const char* name;
  std::optional<base::Error> elevatedError;  // none: the elevated install succeeds
  // Has no effect when elevatedError is none, because the fallback is then not called.
  bool fallbackWorks;
  std::string headline;
  std::string detail;
  bool workerRuns;
  std::string phasePath;  // the installed path of the new phase
};

// A refusal gets fixed texts, while another error shows its own message as the detail.
const base::Error kDenied = base::Error(selfmaint::errElevationDenied);
const base::Error kOther = base::Error("копия не записалась");

class InstallPrompt : public testing::TestWithParam<promptCase> {
 protected:
  // Also runs for the plain TEST_F below, which has no parameter, so GetParam must not be called
  // here.
  void SetUp() override {
    env_ = testing_support::runEnv(root_.path());
    env_.launcherDir = "C:\\Program Files\\Dunmere\\zel-28";
  }
  testing_support::TempDir root_;
  model::launcherEnv env_;
};

TEST_P(InstallPrompt, InstallsFallsBackOrOffersAgain) {
  SKIP_WITHOUT_DISPLAY();
  const promptCase& c = GetParam();
  testing_support::windowThread w(testing_support::plainWindowOptions());
  ASSERT_TRUE(w);
  // Set beforehand so that the -1 expected below proves that the prompt cleared the progress.
  w->SetProgress(0.5);

  std::mutex mu;
  std::vector<std::string> installDirs;
  std::atomic<int> fallbacks{0}, starts{0};
  desktop::installPromptSteps steps;
  steps.installElevated = [&](const model::launcherEnv& e) -> base::Result<std::string> {
    // Read from inside the step: the buttons have to be gone before the install starts, or a
    // second click could start another.
    auto during = viewOf(*w.window());
    EXPECT_EQ(during.status, T("install.running"));
    EXPECT_TRUE(during.buttons.empty());
    std::lock_guard lock(mu);
    installDirs.push_back(e.launcherDir);
    if (c.elevatedError) return *c.elevatedError;
    return std::string(kMachinePath);
  };
  steps.continueWithout = [&](const model::launcherEnv&) {
    ++fallbacks;
    return std::pair{std::string(c.fallbackWorks ? kProfilePath : ""), c.fallbackWorks};
  };
  // Kept so that a pointer comparison later tells whether the phase was replaced.
  auto first = selfmaint::settledSelfUpdatePhase("old");
  auto phase = std::make_shared<desktop::currentPhaseRef>(first);
  desktop::askInstallAndRerun(
      w.window(), phase, selfmaint::settledSelfUpdatePhase, [&] { ++starts; }, env_, steps);

  auto v = viewOf(*w.window());
  EXPECT_EQ(v.progress, -1);
  EXPECT_EQ(v.status, T("install.needed.headline"));
  EXPECT_EQ(v.details, std::vector<std::string>{T("install.needed.detail")});
  ASSERT_EQ(v.labels(), (std::vector<std::string>{T("install.button"), T("button.close")}));
  auto install = v.buttons[0];

  install->OnClick();
  // Ends on either outcome: the start callback ran, or there are buttons for another try.
  ASSERT_TRUE(eventually([&] {
    auto now = viewOf(*w.window());
    return starts.load() > 0 || !now.buttons.empty();
  }));
  v = viewOf(*w.window());
  EXPECT_EQ(v.status, c.headline);
  // An empty detail stands for no detail lines at all, not for one empty line.
  EXPECT_EQ(v.details, c.detail.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.detail});
  EXPECT_EQ(fallbacks.load(), c.elevatedError ? 1 : 0);

  if (c.workerRuns) {
    EXPECT_EQ(starts.load(), 1);
    ASSERT_NE(phase->get(), first);
    EXPECT_EQ(phase->get()->settle().InstalledPath, c.phasePath);
    EXPECT_FALSE(phase->get()->settle().NeedsInstall());
    return;
  }
  // Refused: the same Install button again, and no worker.
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(phase->get(), first);
  ASSERT_EQ(v.labels(), (std::vector<std::string>{T("install.button"), T("button.close")}));
  EXPECT_EQ(v.buttons[0], install);
  install->OnClick();
  // Buttons alone would not prove a second round; the count of 2 shows that this click reached the
  // fallback again.
  ASSERT_TRUE(eventually([&] { return fallbacks.load() == 2 && !viewOf(*w.window()).buttons.empty(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(installDirs, (std::vector<std::string>{env_.launcherDir, env_.launcherDir}))
      << "a second try installs into the same launcher directory";
}

// In RefusedWithoutFallback the first click gives kDenied, then an empty path with false: starts
// stays 0 and fallbacks is 1. The second click brings fallbacks to 2 and installDirs to two
// entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallPrompt,
    testing::Values(promptCase{"ElevationAccepted", std::nullopt, false, T("status.preparing"), "", true, kMachinePath},
                    promptCase{"RefusedFallsBackToTheDataRoot", kDenied, true, T("install.skipped.headline"),
                               T("install.skipped.detail"), true, kProfilePath},
                    promptCase{"FailedFallsBackToTheDataRoot", kOther, true, T("install.failed.headline"),
                               kOther.message(), true, kProfilePath},
                    promptCase{"RefusedWithoutFallback", kDenied, false, T("install.declined.headline"),
                               T("install.declined.detail"), false, ""},
                    promptCase{"FailedWithoutFallback", kOther, false, T("install.failed.headline"), kOther.message(),
                               false, ""}),
    [](const testing::TestParamInfo<promptCase>& i) { return std::string(i.param.name); });

TEST_F(InstallPrompt, FallbackCopiesTheRunningExecutableIntoTheDataRoot) {
  auto [path, ok] = desktop::continueWithoutInstall(env_);
  ASSERT_TRUE(ok);
  // Windows paths ignore case, so the directories are compared without it.
  EXPECT_TRUE(base::winpath::equalFold(base::winpath::dir(path), root_.path())) << path;
  EXPECT_TRUE(base::fs::exists(path));

  // A data root that cannot be a directory.
  std::string file = root_.write("plain-file", "x");
  env_.rootDir = file;
  // Failure comes back as an empty path together with false, the same pair the played fallback
  // returns.
  auto [none, failed] = desktop::continueWithoutInstall(env_);
  EXPECT_FALSE(failed);
  EXPECT_EQ(none, "");
}

}  // namespace

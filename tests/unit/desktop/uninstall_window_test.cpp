/*
 * Runs the uninstall conversation on real windows over a scratch directory. One thread runs the
 * message loop, a second runs the removal task, and the test thread plays the user by reading view
 * snapshots and calling button handlers. The window tests lay out files under the root, start the
 * run, answer if a question comes up, join the task, and then check the final view and the disk.
 * Tests of wording call the text functions directly and need no display. The single-instance hold
 * is released before and after each test, so that one test's hold does not reach the next.
 */
#include "desktop/uninstall_window.h"

#include <windows.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/instance.h"
#include "model/args.h"
#include "model/state.h"
#include "model/state_install.h"
#include "i18n/catalog.h"
#include "selfmaint/entry_fixtures.h"
#include "support/peer.h"
#include "support/run_env.h"
#include "support/testing.h"
#include "support/window_thread.h"
#include "ui/types.h"
#include "ui/window.h"
#include "win/handle.h"

namespace {

using namespace std::chrono_literals;
using entry_fixtures::ScopedEnvVar;
using testing_support::TempDir;

using testing_support::eventually;
using testing_support::viewOf;
using testing_support::windowView;

// The uninstall window with its work task, as the command runs them: the UI thread creates the
// window and runs the loop, the task works on it.
class windowRun {
 public:
  // Returns once the UI thread has stored the window and fulfilled the promise, so window_ is
  // written before this thread reads it. A failed creation leaves window_ null and starts no task;
  // the dereference operators and joinTask need a window that was created.
  explicit windowRun(const model::launcherEnv& env) {
    std::promise<void> ready;
    auto started = ready.get_future();
    ui_ = std::thread([&] {
      ui::WindowOptions o;
      o.Title = "Uninstall";
      auto w = ui::New(o);
      if (w) window_ = *w;
      // Set on failure too, otherwise the constructor would wait forever.
      ready.set_value();
      if (window_) window_->Run();
    });
    started.wait();
    // The task holds its own copies of the window pointer and of the environment, so it does not
    // depend on the constructor's reference parameter.
    if (window_) task_ = std::thread([w = window_, env] { desktop::uninstallInWindow(w, env); });
  }
  // Quit comes first because ui_ stays inside Run until the loop ends. The task may already have
  // been joined by the test, hence the joinable check; destroying a thread that is still joinable
  // would end the process.
  ~windowRun() {
    if (window_) window_->Quit();
    ui_.join();
    if (task_.joinable()) task_.join();
  }
  ui::Window& operator*() const { return *window_; }
  ui::Window* operator->() const { return window_.get(); }
  // May be called once per run, since joining a thread twice throws. After it returns,
  // uninstallInWindow has finished, and the view and the disk can be checked without polling.
  void joinTask() { task_.join(); }

 private:
  std::shared_ptr<ui::Window> window_;
  std::thread ui_, task_;
};

class UninstallWindowTest : public ::testing::Test {
 protected:
  UninstallWindowTest() : appData_("APPDATA", tmp_ / "appdata"), programData_("ProgramData", std::nullopt) {
    env_ = testing_support::runEnv(tmp_ / "root");
    engine::releaseSingleInstance();
    i18n::SetLanguage("en");
  }
  ~UninstallWindowTest() override { engine::releaseSingleInstance(); }
  std::string root(const std::string& rel) const { return base::winpath::join({env_.rootDir, rel}); }
  // The 2048 bytes are what the tests expect to read as "2 KB".
  void withUserData() { tmp_.write("root\\versions\\1.0\\profiles\\p.dat", std::string(2048, 'p')); }

  // Must stay ahead of appData_: members are initialized in declaration order, and appData_ is
  // built from this directory's path.
  TempDir tmp_;
  testing_support::ScratchHKCU hkcu_;
  ScopedEnvVar appData_, programData_;
  model::launcherEnv env_;
};

// Waits until the question's buttons are up and clicks the one with the label (twice when asked).
void answer(ui::Window& w, const std::string& label, int clicks = 1) {
  // Three buttons mark the question; the outcome view has the single Close button.
  ASSERT_TRUE(eventually([&] { return viewOf(w).buttons.size() == 3; }));
  // The button is looked up once and kept, so a second click calls the same handler even if the
  // window has replaced its buttons by then.
  auto b = viewOf(w).button(label);
  ASSERT_TRUE(b) << "no button " << label;
  for (int i = 0; i < clicks; ++i) b->OnClick();
}

// Without user data there is no question. With it, the profiles are listed as one folder and the
// data file by its own path, in the order compared here.
TEST_F(UninstallWindowTest, QuestionListsTheUserDataWithSizes) {
  auto [none, askedNone] = desktop::uninstallUserDataQuestion(env_);
  EXPECT_FALSE(askedNone);

  withUserData();
  tmp_.write("root\\versions\\1.0\\data\\Player.CDB", std::string(10, 'c'));
  auto [q, asked] = desktop::uninstallUserDataQuestion(env_);
  ASSERT_TRUE(asked);
  EXPECT_EQ(q.title, "Delete your data together with Tavrin Online Games?");
  EXPECT_EQ(q.items, (std::vector<std::string>{root("versions\\1.0\\data\\Player.CDB") + " — 10 B",
                                               root("versions\\1.0\\profiles") + " — 2 KB"}));
  // The total is 2048 + 10 = 2058 bytes, which still reads as 2 KB.
  EXPECT_EQ(q.prompt,
            "2 KB in total. There will be nowhere to restore it from: “Keep my data” — the program goes away, this "
            "stays on the disk.");
  EXPECT_EQ(q.answers, (std::vector<std::string>{"Keep my data", "Delete everything", "Cancel"}));

  env_.environment = "beta";
  EXPECT_EQ(desktop::userDataPurgeQuestion({{"p", 1}}, env_).first.title,
            "Delete your data together with Tavrin Online Games (beta)?");
}

TEST_F(UninstallWindowTest, WindowIsTitledAsTheUninstallAndSizesReadAsTheLanguageWritesThem) {
  // The suffix appears only in development builds, so the expected title is put together to hold
  // in both kinds of build.
  const std::string dev = model::isDevelopmentBuild() ? " [" + i18n::T("window.title.dev") + "]" : "";
  EXPECT_EQ(desktop::uninstallWindowOptions(env_).Title, "Tavrin Online Games \u2014 Uninstall" + dev);
  EXPECT_EQ(desktop::uninstallWindowOptions(env_).Tray, nullptr);
  env_.environment = "beta";
  EXPECT_NE(desktop::uninstallWindowOptions(env_).Title.find("Uninstall [beta"), std::string::npos);

  // The player's data, as the question lists it: a path with "&" whole, a size with the language's comma.
  const std::string path = root("versions\\1.0\\Tom & Jerry");
  i18n::SetLanguage("de");
  // 3 * 1024 * 1024 / 2 is 1572864 bytes, exactly 1.5 MB, written "1,5 MB" in German.
  auto [q, asked] = desktop::userDataPurgeQuestion({{path, 3 * 1024 * 1024 / 2}}, env_);
  const std::string item = i18n::T("uninstall.question.item", {{"path", path}, {"size", "1,5 MB"}});
  // English is restored before the first ASSERT, which would otherwise leave the test with German
  // still set. The expected item had to be built before this, while German was current.
  i18n::SetLanguage("en");
  ASSERT_TRUE(asked);
  EXPECT_EQ(q.items, std::vector<std::string>{item});
  EXPECT_EQ(q.prompt.substr(0, 18), "Insgesamt 1,5 MB. ");
}

TEST_F(UninstallWindowTest, KeepAnswerKeepsTheDataAndShowsTheOutcomeWithClose) {
  SKIP_WITHOUT_DISPLAY();
  withUserData();
  tmp_.write("root\\versions\\2.0\\zelshell.exe", "x");
  windowRun w(env_);
  ASSERT_TRUE(eventually([&] { return viewOf(*w).status == "Delete your data together with Tavrin Online Games?"; }));
  windowView asking = viewOf(*w);
  EXPECT_EQ(asking.labels(), (std::vector<std::string>{"Keep my data", "Delete everything", "Cancel"}));
  // Progress is negative while the question waits and 1 once the removal is done.
  EXPECT_LT(asking.progress, 0);
  EXPECT_EQ(asking.details.back().substr(0, 14), "2 KB in total.");
  // A double click: the first answer counts, the second is dropped.
  answer(*w, "Keep my data", 2);
  w.joinTask();

  windowView done = viewOf(*w);
  EXPECT_FALSE(done.failed);
  EXPECT_EQ(done.progress, 1);
  // Only the one-byte file of version 2.0 counts as freed; the 2048 bytes of kept profiles do not.
  EXPECT_EQ(done.status, "The program is removed, 1 B freed");
  ASSERT_GE(done.details.size(), 3u);
  EXPECT_EQ(done.details[1], "Your data is kept: " + root("versions\\1.0\\profiles"));
  EXPECT_EQ(done.labels(), std::vector<std::string>{"Close"});
  EXPECT_TRUE(base::fs::exists(root("versions\\1.0\\profiles\\p.dat")));
  EXPECT_FALSE(base::fs::exists(root("versions\\2.0")));
  done.buttons[0]->OnClick();
  EXPECT_TRUE(w->Done().waitFor(60s));
}

TEST_F(UninstallWindowTest, ALongOutcomeCanBeReadToItsEnd) {
  SKIP_WITHOUT_DISPLAY();
  // The player's data in many versions: the outcome names every kept folder, more than the window holds.
  for (int i = 0; i < 9; ++i) {
    tmp_.write("root\\versions\\1." + std::to_string(i) + "\\profiles\\p.dat", std::string(2048, 'p'));
  }
  windowRun w(env_);
  answer(*w, "Keep my data");
  w.joinTask();
  const windowView done = viewOf(*w);
  ASSERT_EQ(done.labels(), std::vector<std::string>{"Close"});
  HWND h = w->handle();
  // SendMessageW to another thread's window returns only after that thread has handled the
  // message. The first WM_NULL therefore waits for the loop to respond, and the forced repaint
  // makes painted_ reflect the current scroll offset.
  auto painted = [&] {
    SendMessageW(h, WM_NULL, 0, 0);
    InvalidateRect(h, nullptr, FALSE);
    UpdateWindow(h);
    SendMessageW(h, WM_NULL, 0, 0);  // waits for a paint the window's own loop had begun
    return w->painted_;
  };
  ui::paintedView p = painted();
  // Without overflow the scroll loop below would not run and the test would prove nothing about
  // scrolling.
  ASSERT_GT(p.detailsFit.maxOffset, 0) << "the outcome is longer than the window";
  // Every row of the outcome comes into view on the way down, the last one at the end.
  std::string read;
  for (const auto& row : p.details) read += base::narrow(row) + " ";
  // The limit of 40 notches ends the loop if the wheel moves nothing; the offset check after it
  // then fails instead of the test hanging. A negative wheel delta scrolls down.
  for (int i = 0; i < 40 && p.detailsFit.offset < p.detailsFit.maxOffset; ++i) {
    SendMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), 0);
    p = painted();
    for (const auto& row : p.details) read += base::narrow(row) + " ";
  }
  EXPECT_EQ(p.detailsFit.offset, p.detailsFit.maxOffset);
  for (int i = 0; i < 9; ++i) {
    const std::string folder = "1." + std::to_string(i) + "\\";
    EXPECT_NE(read.find(folder), std::string::npos) << "never shown: " << folder;
  }
  const std::string last = done.details.back();
  const std::string lastRow = base::narrow(p.details.back());
  // A long line is painted as several rows, so the last row is compared with the tail of the last
  // detail line, not with the whole line.
  EXPECT_EQ(last.substr(last.size() - lastRow.size()), lastRow) << "the end of the last line is in view";
}

TEST_F(UninstallWindowTest, PurgeAnswerDeletesEverything) {
  SKIP_WITHOUT_DISPLAY();
  withUserData();
  windowRun w(env_);
  answer(*w, "Delete everything");
  w.joinTask();
  // The root directory itself goes, not just the versions in it.
  EXPECT_FALSE(base::fs::exists(env_.rootDir));
  EXPECT_EQ(viewOf(*w).labels(), std::vector<std::string>{"Close"});
}

// Both runs use the same files, so the second question appears only if the first run left the data
// in place. Each run has its own scope, which ends its threads before the next one starts.
TEST_F(UninstallWindowTest, CancelOrClosingDuringTheQuestionRemovesNothing) {
  SKIP_WITHOUT_DISPLAY();
  withUserData();
  {
    windowRun w(env_);
    answer(*w, "Cancel");
    w.joinTask();
    EXPECT_TRUE(w->Done().waitFor(60s));  // cancel quits the window
  }
  {
    windowRun w(env_);
    ASSERT_TRUE(eventually([&] { return viewOf(*w).buttons.size() == 3; }));
    w->Close();  // the close box: a window without a tray is destroyed
    // Returns only if closing the window also ends the task's wait for an answer.
    w.joinTask();
  }
  EXPECT_TRUE(base::fs::exists(root("versions\\1.0\\profiles\\p.dat")));
  EXPECT_FALSE(engine::singleInstanceHeld(env_));
}

TEST_F(UninstallWindowTest, PurgeSwitchAsksNothingAndARunningClientShowsTheFailure) {
  SKIP_WITHOUT_DISPLAY();
  withUserData();
  tmp_.write("root\\versions\\1.0\\zelshell.exe", "x");
  env_.payloadRelpath = "zelshell.exe";
  env_.args->purgeUserData = true;
  model::launcherState st;
  st.install->active_version = "1.0";
  ASSERT_TRUE(model::saveState(env_.rootDir, st));
  // Sharing is for reading only, so while this handle is open nobody else can open the file for
  // writing or deletion. This plays the running client.
  HANDLE h = CreateFileW(base::wide(root("versions\\1.0\\zelshell.exe")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  win::Handle held(h);

  windowRun w(env_);
  // No answer is given first: with purgeUserData set, the task must reach its end without asking.
  w.joinTask();
  windowView v = viewOf(*w);
  EXPECT_TRUE(v.failed);
  EXPECT_EQ(v.status, "The removal did not go through");
  ASSERT_EQ(v.details.size(), 1u);
  EXPECT_EQ(v.details[0].rfind("клиент запущен: закройте игру", 0), 0u) << v.details[0];
  EXPECT_EQ(v.labels(), std::vector<std::string>{"Close"});
  // The purge was requested, yet the profile is still there: the refusal comes before user data is
  // touched.
  EXPECT_TRUE(base::fs::exists(root("versions\\1.0\\profiles\\p.dat")));
}

// A client file held open by another program: the window says that the removal is not finished, what
// stayed and how to finish, in the failure's view with the one Close button.
TEST_F(UninstallWindowTest, AFileThatStaysShowsAnUnfinishedRemoval) {
  SKIP_WITHOUT_DISPLAY();
  const std::string held = tmp_.write("root\\versions\\2.0\\ZELChessDll.gm", "x");
  // A share mode of 0 refuses every other open of the file, including one for deletion. The
  // handle's owner is declared before the window run, so the file stays held until that run is
  // gone.
  HANDLE h = CreateFileW(base::wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  win::Handle holder(h);

  windowRun w(env_);
  w.joinTask();
  windowView v = viewOf(*w);
  EXPECT_TRUE(v.failed);
  EXPECT_EQ(v.status, "The removal is not finished");
  ASSERT_GE(v.details.size(), 2u);
  // Only the start of the line is fixed; the reason after the colon is left open and printed on
  // failure.
  EXPECT_EQ(v.details[v.details.size() - 2].rfind("Could not: каталог версии 2.0 не удалён: ", 0), 0u)
      << v.details[v.details.size() - 2];
  EXPECT_EQ(v.details.back(), "The program stays in the list of installed programs: close whatever holds these files "
                              "and uninstall it again to finish.");
  EXPECT_EQ(v.labels(), std::vector<std::string>{"Close"});
}

}  // namespace

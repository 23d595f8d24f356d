/*
 * Runs the uninstall command behind a window: asks about user data where there is some, removes
 * the installation and shows the outcome. The window's loop occupies the calling thread, while the
 * question and the removal run in sequence on one task of the window. Button clicks cross from the
 * first to the second through a one-slot queue, and the task updates the window as it goes.
 */
#include "desktop/uninstall_window.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/winpath.h"
#include "model/args.h"
#include "model/policy.h"
#include "desktop/texts.h"
#include "desktop/window_run.h"
#include "i18n/catalog.h"
#include "selfmaint/release.h"
#include "selfmaint/uninstall.h"
#include "selfmaint/uninstall_entry.h"
#include "ui/window.h"

namespace desktop {

namespace {

using namespace std::chrono_literals;

// The one-slot queue between the answer buttons (window thread) and the work task.
class answerSlot {
 public:
  // Drops the answer when one is still unread.
  void put(const std::string& answer) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = answer;
    }
    // Notified after the lock is released, so the woken task does not run straight into a held
    // mutex.
    cv_.notify_one();
  }
  std::optional<std::string> takeFor(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // The predicate catches an answer put before the wait began and ignores spurious wake-ups; on
    // a timeout the slot is empty and the caller gets nullopt.
    cv_.wait_for(lock, wait, [&] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
};

}  // namespace

// These labels are also the values uninstallInWindow compares the answer with, so the three texts
// must differ in every language: a keep label equal to the purge label would delete the data.
std::string uninstallKeepData() { return i18n::T("uninstall.answer.keep"); }
std::string uninstallPurgeData() { return i18n::T("uninstall.answer.purge"); }
std::string uninstallCancelText() { return i18n::T("uninstall.answer.cancel"); }

std::pair<uninstallQuestion, bool> userDataPurgeQuestion(const std::vector<selfmaint::userDataItem>& items,
                                                         const model::launcherEnv& env) {
  // The false tells the caller to go on without asking; the question beside it is blank.
  if (items.empty()) return {{}, false};
  uninstallQuestion q;
  int64_t total = 0;
  for (const auto& item : items) {
    q.items.push_back(
        i18n::T("uninstall.question.item", {{"path", item.path}, {"size", model::formatBytes(item.bytes, model::numberStyle::window)}}));
    total += item.bytes;
  }
  q.title = i18n::T("uninstall.question.title", {{"product", selfmaint::uninstallDisplayName(env.environment)}});
  // One text serves both the prompt and the button, so the prompt names the button exactly as it
  // is labelled.
  const std::string keep = uninstallKeepData();
  q.prompt = i18n::T("uninstall.question.prompt", {{"size", model::formatBytes(total, model::numberStyle::window)}, {"keep", keep}});
  q.answers = {keep, uninstallPurgeData(), uninstallCancelText()};
  return {q, true};
}

std::pair<uninstallQuestion, bool> uninstallUserDataQuestion(const model::launcherEnv& env) {
  // Planned without a purge because the user has not answered yet; only the plan's list of user
  // data is used here.
  auto plan = selfmaint::planVersionsRemoval(base::winpath::join({env.rootDir, "versions"}), selfmaint::purgeUserData::no);
  return userDataPurgeQuestion(plan.userData(), env);
}

std::string askInWindow(ui::Window& window, const std::string& title, const std::vector<std::string>& lines,
                        const std::string& prompt, const std::vector<std::string>& answers) {
  // Shared with the click handlers, so a late click after this function has returned still finds a
  // live slot.
  auto slot = std::make_shared<answerSlot>();
  window.SetProgress(-1);
  std::vector<std::string> details = lines;
  details.push_back(prompt);
  window.SetStatus(title, details);
  std::vector<std::shared_ptr<ui::Button>> buttons;
  for (const auto& answer : answers) {
    auto b = std::make_shared<ui::Button>();
    b->Label = answer;
    b->OnClick = [slot, answer] { slot->put(answer); };
    buttons.push_back(std::move(b));
  }
  window.SetButtons(buttons);
  // Closing the window does not signal the slot, so the wait is cut into 50 ms slices with a look
  // at the window after each; an untimed wait would never end. The slot is read first, so an
  // answer already given wins over a close.
  for (;;) {
    if (auto answer = slot->takeFor(50ms)) {
      window.SetButtons({});
      return *answer;
    }
    if (window.Done().closed()) {
      window.SetButtons({});
      // A closed window reads as the cancel label, whether or not the caller offered that answer.
      return uninstallCancelText();
    }
  }
}

void uninstallInWindow(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env) {
  // A purge requested in the arguments settles the matter, and no question is shown.
  bool purge = env.args->purgeUserData;
  if (!purge) {
    auto [question, asked] = uninstallUserDataQuestion(env);
    if (asked) {
      const std::string answer = askInWindow(*window, question.title, question.items, question.prompt, question.answers);
      if (answer == uninstallPurgeData()) {
        // The keep answer matches neither branch: purge stays false and the removal goes on.
        // Cancel leaves before performUninstall is called.
        purge = true;
      } else if (answer == uninstallCancelText()) {
        window->Quit();
        return;
      }
    }
  }
  auto progress = [&window](int index, int count, const std::string& title) {
    // Index 1 of 4 gives 0.25; a count of zero gives 0 instead of a division by zero.
    window->SetProgress(count > 0 ? static_cast<double>(index) / count : 0);
    window->SetStatus(title, {});
  };
  auto [report, err] = selfmaint::performUninstall(purge, progress, env);
  if (err) {
    window->Fail(i18n::T("fail.uninstall"), {err->message()});
  } else {
    auto [headline, lines] = selfmaint::uninstallOutcome(report, model::numberStyle::window);
    if (report.unfinished) {
      // Something stayed: shown as the failure it is, with what stayed and how to finish.
      window->Fail(headline, detailLines(lines));
    } else {
      window->SetProgress(1);
      window->SetStatus(headline, detailLines(lines));
    }
  }
  auto close = std::make_shared<ui::Button>();
  close->Label = i18n::T("button.close");
  // Held weakly because the window keeps its buttons: a shared pointer in the handler would form a
  // cycle that keeps both alive.
  close->OnClick = [weak = std::weak_ptr<ui::Window>(window)] {
    if (auto w = weak.lock()) w->Quit();
  };
  window->SetButtons({close});
}

ui::WindowOptions uninstallWindowOptions(const model::launcherEnv& env) {
  ui::WindowOptions options;
  options.Title = environmentWindowTitle(env, "uninstall.title");
  options.Accent = env.windowAccent;
  options.Footer = selfmaint::launcherFooterText();
  return options;
}

base::Status runUninstallWithUI(const model::launcherEnv& env) {
  auto restore = silenceStdout();
  // Calls restore on each way out, including the early return when no window can be created. Being
  // declared before the window, it acts after the window pointer is released.
  struct restoreOnWayOut {
    std::function<void()>& f;
    ~restoreOnWayOut() {
      if (f) f();
    }
  } guard{restore};

  auto window = ui::New(uninstallWindowOptions(env));
  if (!window) return window.error();
  (*window)->Tasks()->start([w = *window, env](std::stop_token) { uninstallInWindow(w, env); });
  (*window)->Run();
  // Closing the window ends the command at once: an uninstall still under way is left to the end of
  // the process, without a wait.
  (*window)->Tasks()->close(std::chrono::milliseconds(0));
  // Success means only that the window was created and ran; a failed or cancelled uninstall is
  // shown in the window and not returned.
  return {};
}

}  // namespace desktop

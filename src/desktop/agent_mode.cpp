#include "desktop/agent_mode.h"

#include <windows.h>

#include <functional>
#include <utility>

#include "agent/channel.h"
#include "agent/requests.h"
#include "base/scope.h"
#include "base/tasks.h"
#include "content/verify.h"
#include "model/run.h"
#include "model/state.h"
#include "desktop/consent.h"
#include "desktop/language_chooser.h"
#include "desktop/texts.h"
#include "desktop/watch.h"
#include "desktop/window_run.h"
#include "diagnostics/diagnostics.h"
#include "i18n/catalog.h"
#include "selfmaint/selfinstall.h"
#include "selfmaint/entry_points.h"
#include "ui/window.h"
#include "win/win.h"

namespace desktop {

void agentChannelFailed(const std::weak_ptr<ui::Window>& window, const base::Error& err,
                        const model::launcherEnv& env) {
  agent::noteAgentUnavailable(err, env);
  auto w = window.lock();
  if (!w) return;
  // Told in the player's words: a name someone else holds, or the channel down for another reason; what
  // program holds it, or the system's own words, go to the state.
  const std::string detail = i18n::T(base::is(err, agent::errAgentPipeTaken) ? "status.agentChannelTaken" : "status.agentChannelDown");
  w->Fail(i18n::T("status.agentChannelFailed"), {detail});
  if (HWND h = w->handle()) win::PostMessage(h, ui::kMsgShow, 0, 0);
}

base::Status runAgentMode(const model::launcherEnv& env) {
  // The mode's runs: its check at start, the resident runs and the agent's installs; the final buttons
  // and Play go by the last one for as long as the window lives.
  auto runs = std::make_shared<model::runSlot>();
  model::noteLauncherRun(env);
  content::verifyInstallAtStart(nullptr, env, *runs->current());
  diagnostics::sendCrashReportsAtStart(env);
  diagnostics::sendMinidumpsAtStart(env);
  diagnostics::sendTelemetryAtStart(env);

  // The mode's tasks: the entry-point upkeep, the watch's loop and what the tray and the buttons start.
  auto tasks = std::make_shared<base::taskOwner>();
  auto tray = newLauncherTray(env);
  ui::WindowOptions options = updateWindowOptions(env, tray);
  options.Tasks = tasks;
  options.Hidden = true;
  options.Resident = true;
  options.LanguageRow = false;  // no update run, so no language chooser
  auto made = ui::New(options);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<ui::Window> window = *made;

  std::weak_ptr<ui::Window> weakWindow = window;
  auto channel = agent::newAgentChannel(
      env, [weakWindow, env](const base::Error& err) { agentChannelFailed(weakWindow, err, env); },
      agent::requestHandlerFor(runs));
  base::onScopeExit suspendChannel([&] { channel->suspend(); });

  auto watch = newUpdateWatch(channel, residentSelfUpdateEvery(env), tasks, runs);
  base::onScopeExit closeWatch([&] { watch->close(); });

  attachTrayHandlers(tray, window, watch, env, runs);

  base::onScopeExit restoreStdout(silenceStdout());

  window->SetStatus(i18n::T("status.agentIdle"), detailLines({installedSummary(env)}));
  setupAutoStartCheckbox(window, stayResident::yes, env);
  std::weak_ptr<updateWatch> weakWatch = watch;
  showFinalButtons(
      window,
      [weakWatch] {
        if (auto w = weakWatch.lock()) w->request();
      },
      env, runs);

  tasks->start([env](std::stop_token) { selfmaint::adoptEntryPoints(env, {selfmaint::ourLauncherFileName}); });
  channel->serve();
  startWatchLoop(*tasks, watch, window, env);

  window->Run();
  awaitInstallBeforeExit();
  tasks->close(base::kTaskEndBound);
  return {};
}

}  // namespace desktop

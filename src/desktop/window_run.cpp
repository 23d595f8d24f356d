#include "desktop/window_run.h"

#include <windows.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include "agent/channel.h"
#include "agent/requests.h"
#include "base/console.h"
#include "base/scope.h"
#include "base/time.h"
#include "content/verify.h"
#include "delivery/download.h"
#include "model/args.h"
#include "model/failures.h"
#include "model/installgate.h"
#include "engine/instance.h"
#include "engine/launch.h"
#include "model/run.h"
#include "model/state.h"
#include "desktop/consent.h"
#include "desktop/watch.h"
#include "desktop/worker.h"
#include "i18n/catalog.h"
#include "selfmaint/release.h"
#include "selfmaint/restart.h"
#include "selfmaint/selfupdate.h"
#include "ui/window.h"
#include "win/handle.h"
#include "win/win.h"

namespace desktop {

namespace {

// --- the tray pictures -----------------------------------------------------------------------------
//
// Drawn here rather than shipped as files: a disc in the environment's colour, and for the update
// icons a badge in the lower right corner. Each pixel is sampled 4 x 4 times for smooth edges.

struct rgb {
  uint8_t r, g, b;
};

constexpr rgb kProdDisc{46, 138, 74};
constexpr rgb kBetaDisc{214, 120, 24};
constexpr rgb kBadge{200, 32, 32};
constexpr rgb kWhite{255, 255, 255};

void putBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void putLE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void putLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void pngChunk(std::vector<uint8_t>& out, const char (&type)[5], const std::vector<uint8_t>& data) {
  putBE32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  putBE32(out, static_cast<uint32_t>(crc));
}

// A PNG image (8-bit RGBA, no interlace) of size x size pixels, rows top-down, 4 bytes a pixel.
std::vector<uint8_t> encodePNG(int size, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(size) * (size * 4 + 1));
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // filter: none
    auto row = rgba.begin() + static_cast<ptrdiff_t>(y) * size * 4;
    raw.insert(raw.end(), row, row + size * 4);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  packed.resize(packedSize);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  putBE32(header, static_cast<uint32_t>(size));
  putBE32(header, static_cast<uint32_t>(size));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, adaptive filters, no interlace
  pngChunk(out, "IHDR", header);
  pngChunk(out, "IDAT", packed);
  pngChunk(out, "IEND", {});
  return out;
}

// The share of the pixel (x, y) inside the circle, from 16 samples.
double coverage(int x, int y, double cx, double cy, double radius) {
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
      if ((px - cx) * (px - cx) + (py - cy) * (py - cy) <= radius * radius) ++inside;
    }
  }
  return inside / 16.0;
}

// Paints `colour` over the pixel with the given share (straight alpha, "over" composition).
void blend(std::vector<uint8_t>& rgba, size_t at, rgb colour, double share) {
  if (share <= 0) return;
  double dstA = rgba[at + 3] / 255.0;
  double outA = share + dstA * (1 - share);
  auto mix = [&](uint8_t src, uint8_t dst) {
    return static_cast<uint8_t>(std::lround((src * share + dst * dstA * (1 - share)) / outA));
  };
  rgba[at] = mix(colour.r, rgba[at]);
  rgba[at + 1] = mix(colour.g, rgba[at + 1]);
  rgba[at + 2] = mix(colour.b, rgba[at + 2]);
  rgba[at + 3] = static_cast<uint8_t>(std::lround(outA * 255));
}

std::vector<uint8_t> drawPicture(int size, rgb disc, bool badge) {
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
  const double s = size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      size_t at = (static_cast<size_t>(y) * size + x) * 4;
      blend(rgba, at, disc, coverage(x, y, s / 2, s / 2, s * 0.46));
      // A white pip in the middle: a game piece on its board.
      blend(rgba, at, kWhite, coverage(x, y, s / 2, s / 2, s * 0.16));
      if (badge) {
        blend(rgba, at, kWhite, coverage(x, y, s * 0.74, s * 0.74, s * 0.26));
        blend(rgba, at, kBadge, coverage(x, y, s * 0.74, s * 0.74, s * 0.2));
      }
    }
  }
  return rgba;
}

// An icon file with one PNG image per size.
std::vector<uint8_t> icoOfPNGs(const std::vector<std::pair<int, std::vector<uint8_t>>>& images) {
  std::vector<uint8_t> out;
  putLE16(out, 0);  // reserved
  putLE16(out, 1);  // icon
  putLE16(out, static_cast<uint16_t>(images.size()));
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const auto& [size, png] : images) {
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(static_cast<uint8_t>(size));
    out.push_back(0);  // no palette
    out.push_back(0);  // reserved
    putLE16(out, 1);   // planes
    putLE16(out, 32);  // bits per pixel
    putLE32(out, static_cast<uint32_t>(png.size()));
    putLE32(out, offset);
    offset += static_cast<uint32_t>(png.size());
  }
  for (const auto& image : images) out.insert(out.end(), image.second.begin(), image.second.end());
  return out;
}

// Runs one worker in the calling task unless a worker, a resident update or the update prompt runs.
void startWorker(const std::shared_ptr<windowRun>& run);

void startWorker(const std::shared_ptr<windowRun>& run) {
  if (!run->watch->tryTakeUpdating()) return;
  base::onScopeExit release([&] { run->watch->releaseUpdating(); });
  updateWorkerRun worker(run->window, run->env, run->runs);
  worker.phase = run->phase;
  worker.retry = [run] { retryWindowRun(run); };
  worker.startWorker = [run] { startWorker(run); };
  worker.hooks = run->hooks;
  // The start-up plan fetches the manifest first in this process: the watch's timers follow its policy.
  worker.steps = run->steps ? run->steps : [watch = std::weak_ptr<updateWatch>(run->watch)] {
    return notingStoredIntervals(updateWorkerSteps(), watch);
  };
  worker.gateWait = run->gateWait;
  runUpdateWorker(worker);
  // A replaced launcher file that did not restart: the resident runs of this process keep its copy.
  if (auto [self, settled] = run->phase->get()->outcomeIfSettled(); settled && self.Replaced() && !self.Restarted()) {
    run->watch->selfReplaced = true;
  }
}

windowMaking gWindowMaking;  // empty members: the real ones

base::Result<std::shared_ptr<ui::Window>> makeWindow(const ui::WindowOptions& options) {
  if (gWindowMaking.make) return gWindowMaking.make(options);
  return ui::New(options);
}

void tellWindowFailure(const std::string& text, const std::string& title) {
  if (gWindowMaking.tellFailure) return gWindowMaking.tellFailure(text, title);
  (void)win::MessageBox(nullptr, text, title, MB_OK | MB_ICONERROR);
}

std::shared_ptr<selfmaint::selfUpdatePhase> startRunPhase(const windowRun& run) {
  model::launcherEnv e = run.env;
  // Before the watch exists nobody can have touched the tray.
  const selfmaint::userPresence user =
      run.watch && run.watch->userPresent() ? selfmaint::userPresence::present : selfmaint::userPresence::absent;
  return selfmaint::startSelfUpdatePhase([e, user] { return selfmaint::performSelfUpdatePhase(e, user); });
}

}  // namespace

// --- tray and options ------------------------------------------------------------------------------

std::vector<uint8_t> trayIconFile(trayPicture picture) {
  rgb disc = picture == trayPicture::update ? kProdDisc : kBetaDisc;
  bool badge = picture != trayPicture::betaBase;
  std::vector<std::pair<int, std::vector<uint8_t>>> images;
  for (int size : kTrayPictureSizes) images.emplace_back(size, encodePNG(size, drawPicture(size, disc, badge)));
  return icoOfPNGs(images);
}

std::shared_ptr<ui::Tray> newLauncherTray(const model::launcherEnv& env) {
  auto tray = std::make_shared<ui::Tray>();
  tray->Tip = env.windowTitle;
  if (env.environment == "beta") {
    tray->BaseIcon = trayIconFile(trayPicture::betaBase);
    tray->UpdateIcon = trayIconFile(trayPicture::betaUpdate);
  } else {
    tray->UpdateIcon = trayIconFile(trayPicture::update);
  }
  tray->OnUnavailable = [env] { noteTrayUnavailable(env); };
  return tray;
}

ui::WindowOptions updateWindowOptions(const model::launcherEnv& env, std::shared_ptr<ui::Tray> tray) {
  ui::WindowOptions o;
  o.Title = env.windowTitle;
  o.Accent = env.windowAccent;
  o.Footer = selfmaint::launcherFooterText();
  o.Hidden = env.args->autoStart;
  o.Tray = std::move(tray);
  o.Resident = env.args->autoStart;
  o.ShowMessage = engine::instanceShowMessageName(env);
  o.ShownEvent = engine::instanceShownEventName(env);
  o.QuitMessage = engine::instanceQuitMessageName(env);
  // The worker puts up the language chooser after "Preparing": its row's place is there from the start.
  o.LanguageRow = true;
  return o;
}

// --- tray callbacks --------------------------------------------------------------------------------

bool confirmExitDuringInstall(ui::Window& window) {
  return model::confirmInstallInterrupt(
      [&] { return window.Confirm(i18n::T("exit.confirm.title"), i18n::T("exit.confirm.text")); });
}

void launchFromTray(const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env,
                    const std::shared_ptr<model::runSlot>& runs) {
  // The launch's check lands in the window's current run.
  const std::shared_ptr<model::updateRun> run = runs->current();
  refusal refused = launchRefusal(env, *run);
  if (!refused.headline.empty()) {
    failInWindow(window, refused.headline, {refused.detail}, env);
    window->Show();
    return;
  }
  if (auto s = engine::startPayloadAs(window.get(), "", env, *run); !s) {
    window->Fail(i18n::T("fail.launch"), {s.error().message()});
    window->Show();
    return;
  }
  if (content::lastVerifyUnrepaired(*run)) {
    window->SetStatus(i18n::T("status.clientStarted"), {content::lastVerifyNotice(*run)});
    window->Show();
  }
}

void attachTrayHandlers(const std::shared_ptr<ui::Tray>& tray, const std::shared_ptr<ui::Window>& window,
                        const std::shared_ptr<updateWatch>& watch, const model::launcherEnv& env,
                        const std::shared_ptr<model::runSlot>& runs) {
  if (!tray) return;
  // The window keeps its tray for its whole life: weak references keep the callbacks from owning it.
  std::weak_ptr<ui::Window> weakWindow = window;
  std::weak_ptr<updateWatch> weakWatch = watch;
  std::weak_ptr<ui::Tray> weakTray = tray;
  const bool hasWatch = watch != nullptr;

  // The first touch of the tray lets the watch run what a log-on start put off until the user came.
  auto touch = [weakWatch] {
    if (auto w = weakWatch.lock(); w && w->markUserPresent()) w->request();
  };

  tray->OnExit = [weakWindow] {
    auto w = weakWindow.lock();
    return !w || confirmExitDuringInstall(*w);
  };
  if (hasWatch) {
    tray->OnCheck = [weakWatch] {
      if (auto w = weakWatch.lock()) {
        w->markUserPresent();
        w->request();
      }
    };
  }
  tray->OnLaunch = [weakWindow, touch, env, runs] {
    touch();
    auto w = weakWindow.lock();
    if (!w) return;
    w->Tasks()->start([w, env, runs](std::stop_token) { launchFromTray(w, env, runs); });
  };
  tray->OnActivate = [weakWindow, weakTray, touch] {
    touch();
    auto w = weakWindow.lock();
    auto t = weakTray.lock();
    if (!w) return;
    if (!w->TrayUpdateBadge() && t && t->OnLaunch) {
      t->OnLaunch();
    } else {
      w->Show();
    }
  };
}

void noteTrayUnavailable(const model::launcherEnv& env) {
  const std::string line = "значок в области уведомлений не поставлен: окно показано, чтобы загрузчик не остался невидимым";
  (void)base::writeStderr(line + "\n");
  auto loaded = model::ensureState(env);
  if (!loaded) return;
  model::setDiagnostic(loaded->state, "tray_icon_unavailable", "", line);
  (void)model::saveState(env.rootDir, loaded->state);
}

// --- process helpers -------------------------------------------------------------------------------

std::function<void()> silenceStdout() {
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return [] {};
  auto held = std::make_shared<win::Handle>(nul);
  HANDLE previous = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, nul);
  return [held, previous]() mutable {
    if (!held) return;
    SetStdHandle(STD_OUTPUT_HANDLE, previous);
    held.reset();  // closes "NUL"
  };
}

void startWatchLoop(base::taskOwner& tasks, const std::shared_ptr<updateWatch>& watch,
                    const std::shared_ptr<ui::Window>& window, const model::launcherEnv& env) {
  // The end of the run closes the watch: the loop returns after a pass under way.
  tasks.onStop([watch] { watch->close(); });
  tasks.start([watch, window, env](std::stop_token) { watch->run(window, env); });
}

void awaitInstallBeforeExit(std::chrono::milliseconds wait) {
  if (model::waitInstallIdle(wait)) return;
  (void)base::writeStderr(fmt::format("выход при незаконченной установке: ждали {} и не дождались\n",
                                      base::formatDuration(wait)));
}

// --- the runs ----------------------------------------------------------------------------------------

bool startWindowWorker(const std::shared_ptr<windowRun>& run) {
  return run->tasks->start([run](std::stop_token) { startWorker(run); });
}

void retryWindowRun(const std::shared_ptr<windowRun>& run) {
  auto [outcome, settled] = run->phase->get()->outcomeIfSettled();
  if (settled && outcome.Err) run->phase->set(startRunPhase(*run));
  run->window->SetButtons({});
  run->window->SetProgress(0);
  run->window->SetStatus(i18n::T("status.preparing"));
  startWindowWorker(run);
}

size_t endWindowRun(windowRun& run, std::chrono::milliseconds bound) { return run.tasks->close(bound); }

windowMaking setWindowMaking(windowMaking making) {
  windowMaking previous = std::move(gWindowMaking);
  gWindowMaking = std::move(making);
  return previous;
}

base::Status runUpdateWithUI(const model::launcherEnv& env) {
  auto run = std::make_shared<windowRun>(env);

  base::onScopeExit restoreStdout(silenceStdout());

  run->phase->set(startRunPhase(*run));
  auto [early, settled] = run->phase->get()->settleWithin(std::chrono::seconds(2));
  if (settled && early.Restarted()) return {};

  auto tray = newLauncherTray(env);
  ui::WindowOptions options = updateWindowOptions(env, tray);
  options.Tasks = run->tasks;
  auto made = makeWindow(options);
  if (!made) {
    // A busy machine sometimes refuses the first window: once more after a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    made = makeWindow(options);
  }
  if (!made) {
    // Started from a shortcut nobody reads standard error: the player is told in a box of the system.
    model::noteUpdateRunFailure(model::kStagePlan, made.error(), env);
    tellWindowFailure(i18n::T("window.createFailed", {{"error", made.error().message()}}), i18n::T("window.title"));
    return std::unexpected(made.error());
  }
  run->window = *made;

  selfmaint::signalRestartWindowReady(env);

  auto channel = agent::newAgentChannel(
      env, [env](const base::Error& err) { agent::noteAgentUnavailable(err, env); }, agent::requestHandlerFor(run->runs));
  base::onScopeExit suspendChannel([&] { channel->suspend(); });

  run->watch = newUpdateWatch(channel, residentSelfUpdateEvery(env), run->tasks, run->runs);
  base::onScopeExit closeWatch([&] { run->watch->close(); });

  attachTrayHandlers(tray, run->window, run->watch, env, run->runs);

  if (!settled) {
    auto [headline, detail] = selfmaint::selfUpdateWaitText();
    run->window->SetStatus(headline, {detail});
  }

  startWindowWorker(run);
  channel->serve();
  startWatchLoop(*run->tasks, run->watch, run->window, env);

  run->window->Run();
  awaitInstallBeforeExit();
  endWindowRun(*run);
  return {};
}

base::Status runAlreadyRunningWindow(const model::launcherEnv& env) {
  ui::WindowOptions o;
  o.Title = env.windowTitle;
  o.Accent = env.windowAccent;
  o.Footer = selfmaint::launcherFooterText();
  auto made = ui::New(o);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<ui::Window> window = *made;

  base::onScopeExit restoreStdout(silenceStdout());
  window->Fail(i18n::T("running.headline"), {i18n::T("running.detail"), i18n::T("running.hint")});
  showFinalButtons(window, {}, env, std::make_shared<model::runSlot>());
  window->Run();
  // A start from its Play button ends before the process does.
  window->Tasks()->close(base::kTaskEndBound);
  return {};
}

}  // namespace desktop

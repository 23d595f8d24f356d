/*
 * Carries a finished self-update over into a new process. restartAfterSelfUpdate runs the steps in
 * a fixed order, and restartLauncher turns a restartCommand into the wide strings and environment
 * block that CreateProcessW takes. Two things link the processes: a marker variable, by which the
 * child knows it was started by a restart, and a named event, which both sides open by a name
 * derived from the same env.
 */
#include "selfmaint/restart.h"

#include <windows.h>

#include <chrono>

#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "engine/handoff.h"
#include "engine/instance.h"
#include "engine/process.h"
#include "model/env.h"
#include "model/state.h"
#include "model/state_launcher.h"
#include "win/bind.h"
#include "win/win.h"

namespace selfmaint {

namespace {

using namespace std::chrono_literals;

constexpr auto kWindowWait = 5s;

const win::Proc<decltype(::CommandLineToArgvW)> pCommandLineToArgvW{L"shell32.dll", "CommandLineToArgvW"};

// This process's arguments, as the platform reads its command line.
std::vector<std::string> ownArguments() {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** argv = pCommandLineToArgvW(GetCommandLineW(), &n);
  if (argv == nullptr) return out;
  // Starts at 1 because the program name is supplied anew from the installed path.
  for (int i = 1; i < n; ++i) out.push_back(base::narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// The entries of this process's environment; names may begin with '=' (the per-drive directories).
std::vector<std::string> ownEnvironment() {
  std::vector<std::string> out;
  wchar_t* env = GetEnvironmentStringsW();
  if (env == nullptr) return out;
  // The block is a run of zero-ended strings closed by an empty one. For "A=1" the step is 3 + 1,
  // which lands on the next entry or on the closing zero.
  for (const wchar_t* p = env; *p != L'\0';) {
    std::wstring_view entry(p);
    p += entry.size() + 1;
    out.push_back(base::narrow(entry));
  }
  FreeEnvironmentStringsW(env);
  return out;
}

bool isMarkerEntry(std::string_view entry) {
  // The search skips the first character, so "=C:=C:\dir" has the name "=C:" and not an empty one.
  // Case is ignored because Windows ignores it in variable names.
  size_t eq = entry.find('=', 1);
  return base::equalFoldASCII(entry.substr(0, eq), engine::kSelfUpdateDoneVariable);
}

}  // namespace

restartCommand restartLauncherCommand(const std::string& installedPath) {
  restartCommand c;
  c.program = installedPath;
  c.args = ownArguments();
  c.workDir = base::winpath::dir(installedPath);
  // An inherited marker is dropped, so the appended one is the only one the new process reads.
  for (auto& entry : ownEnvironment()) {
    if (!isMarkerEntry(entry)) c.environment.push_back(std::move(entry));
  }
  c.environment.push_back(std::string(engine::kSelfUpdateDoneVariable) + "=1");
  return c;
}

base::Status restartLauncher(const std::string& installedPath) {
  const restartCommand c = restartLauncherCommand(installedPath);
  std::wstring app = base::wide(c.program);
  // Kept in a modifiable string because CreateProcessW may write into its command line buffer.
  std::wstring cmd = base::wide(engine::windowsCommandLine(c.program, c.args));
  std::wstring dir = base::wide(c.workDir);
  std::wstring block;
  for (const auto& entry : c.environment) {
    block += base::wide(entry);
    block.push_back(L'\0');
  }
  // This second zero ends the block; without it Windows would read on past the last entry.
  block.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  if (!ok) return base::pathError("CreateProcess", c.program, GetLastError());
  // Owning both handles closes them on return, which does not end the new process.
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  return {};
}

void noteRestartHandoff(const model::launcherEnv& env) {
  auto st = model::ensureState(env);
  if (!st) return;
  st->state.launcher->restart_handoff_at = base::formatRFC3339(base::now());
  (void)model::saveState(env.rootDir, st->state);
}

void armRestartWindowHandoff(const model::launcherEnv& env) {
  // Opens the event if it exists. A signal left from an earlier restart would otherwise make
  // awaitRestartWindowShown succeed at once.
  win::Handle event = win::CreateEvent(engine::instanceRestartWindowEventName(env));
  if (event) win::ResetEvent(event.get());
}

void signalRestartWindowReady(const model::launcherEnv& env) {
  // A launcher started in the ordinary way has no old window waiting for it.
  if (!engine::selfUpdateAlreadyDone()) return;
  win::Handle event = win::CreateEvent(engine::instanceRestartWindowEventName(env));
  if (event) win::SetEvent(event.get());
}

bool awaitRestartWindowShown(const model::launcherEnv& env) {
  win::Handle event = win::CreateEvent(engine::instanceRestartWindowEventName(env));
  // No event counts the same as a window that did not appear in time.
  if (!event) return false;
  return win::WaitForSingleObject(event.get(), kWindowWait);
}

base::Status restartAfterSelfUpdate(const std::string& installedPath, const model::launcherEnv& env) {
  // The reset comes before the start, or it could wipe out the child's own signal. The gate is
  // released before the start too, so the child does not find it taken.
  armRestartWindowHandoff(env);
  noteRestartHandoff(env);
  engine::releaseSingleInstance();
  if (auto started = restartLauncher(installedPath); !started) {
    // No child took over, so the gate and the stamp are put back as they were for a process that
    // goes on running.
    engine::regainSingleInstance(env);
    engine::clearRestartHandoff(env);
    return started.error();
  }
  return {};
}

}  // namespace selfmaint

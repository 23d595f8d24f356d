/*
 * Runs a program with administrator rights and turns its fate into a status. runElevatedWithRetry
 * calls runElevated, which hands the start to the runner installed in the current services or else
 * to shellExecuteElevated. The latter blocks until the child ends, and its error sentinels decide
 * what happens next: a blocked start is tried again, a declined prompt is not.
 */
#include "selfmaint/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include <thread>

#include "base/services.h"
#include "base/text.h"
#include "selfmaint/paths.h"
#include "win/bind.h"
#include "win/handle.h"

namespace selfmaint {

namespace {

const win::Proc<decltype(::ShellExecuteExW)> pShellExecuteExW{L"shell32.dll", "ShellExecuteExW"};

constexpr ULONG kSeeMaskNoCloseProcess = 0x40;
// Makes the shell finish the start before the call returns, which a calling thread without a
// message loop needs.
constexpr ULONG kSeeMaskNoAsync = 0x100;
constexpr int kElevationAttempts = 3;

}  // namespace

bool needsElevation(const base::Error& err) {
  auto code = base::winCode(err);
  // An error that carries no Windows code is not taken for a lack of rights.
  return code && (*code == ERROR_ACCESS_DENIED || *code == ERROR_PRIVILEGE_NOT_HELD);
}

base::Status runElevated(const std::string& exe, const std::vector<std::string>& args) {
  if (auto s = base::currentServices(); s->elevated) return s->elevated(exe, args);
  return shellExecuteElevated(exe, args);
}

base::Status shellExecuteElevated(const std::string& exe, const std::vector<std::string>& args) {
  const std::wstring verb = L"runas";
  std::wstring file = TRY(base::wideZ(exe));
  std::wstring params = TRY(base::wideZ(quoteArgs(args)));

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // Without the first flag hProcess would stay empty and there would be nothing to wait for.
  info.fMask = kSeeMaskNoCloseProcess | kSeeMaskNoAsync;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!pShellExecuteExW(&info)) {
    DWORD code = GetLastError();
    if (code == ERROR_CANCELLED) return base::Error(errElevationDenied).withWinCode(code);
    if (code == ERROR_ACCESS_DENIED) {
      return base::errorf("{}: {}", errLaunchBlocked, base::winError(code, base::systemMessage(code)));
    }
    return base::errorf("запустить с правами администратора: {}", base::winError(code, base::systemMessage(code)));
  }
  // The call can succeed without a new process, and then there is no exit code to judge by.
  if (info.hProcess == nullptr) return base::Error("система не вернула дескриптор установщика");
  win::Handle process(info.hProcess);
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    DWORD code = GetLastError();
    return base::winError(code, "WaitForSingleObject: " + base::systemMessage(code));
  }
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.get(), &exitCode)) {
    DWORD code = GetLastError();
    return base::winError(code, "GetExitCodeProcess: " + base::systemMessage(code));
  }
  if (exitCode != 0) return base::errorf("установка вернула код {}", exitCode);
  return {};
}

base::Status runElevatedWithRetry(const std::string& exe, const std::vector<std::string>& args,
                                  std::chrono::milliseconds pause) {
  base::Status last;
  for (int attempt = 1; attempt <= kElevationAttempts; ++attempt) {
    last = runElevated(exe, args);
    if (last || !base::is(last.error(), errLaunchBlocked)) return last;
    // No pause follows the last attempt: with the default of 3000 ms, three blocked starts add 6
    // seconds of waiting.
    if (attempt < kElevationAttempts) std::this_thread::sleep_for(pause);
  }
  return last;
}

}  // namespace selfmaint

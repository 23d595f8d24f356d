/*
 * Wraps the Windows calls that give the executable's path, probe a process id and end this
 * process.
 */
#include "base/process.h"

#include <windows.h>

#include <cstdio>

#include "base/text.h"

namespace base {

Result<std::string> executablePath() {
  std::wstring buf(512, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return winError(GetLastError(), "GetModuleFileName: " + systemMessage(GetLastError()));
    // A full buffer means the path was cut, so a return of 512 retries with 1024.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool processRunning(uint32_t pid) {
  if (pid == GetCurrentProcessId()) return true;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to ask
  // A process handle is signalled once its process ends, so a zero wait timing out means it runs.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

void endProcess(int code) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace base

// suspended_start: starts a program with its first thread suspended, so that a test can change the file
// it was started from before it runs a single instruction of its own: what a program of the user can
// do to an elevated copy of the launcher between its start and its first look at its own file.
//
//   suspended_start <exe> [args...]   prints "suspended <pid>", waits for a line on standard input,
//                                     lets the program run, waits for its end and prints "exit <code>".
//
// The program inherits this process's standard output and error.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "win/handle.h"

namespace {

// The arguments quoted the way CommandLineToArgvW reads them back.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    std::fputs("usage: suspended_start <exe> [args...]\n", stderr);
    return 2;
  }
  std::wstring command = quoted(argv[1]);
  for (int i = 2; i < argc; ++i) command += L" " + quoted(argv[i]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[1], command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stdout, "failed %lu\n", GetLastError());
    return 1;
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  std::fprintf(stdout, "suspended %lu\n", pi.dwProcessId);
  std::fflush(stdout);
  char line[64];
  (void)std::fgets(line, sizeof line, stdin);
  ResumeThread(thread.get());
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  std::fprintf(stdout, "exit %lu\n", code);
  std::fflush(stdout);
  return 0;
}

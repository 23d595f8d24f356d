// file_holder: another program that keeps a file open without sharing it, as an antivirus scanner or
// a backup tool may do; the uninstall and update tests hold a client file with it.
//
//   file_holder <path>   opens the existing file with share mode 0 and says "held" on standard output
//                        (or "failed <Windows error code>" and ends with exit code 1); it keeps the
//                        file open until its standard input ends (or a line "release" arrives), then
//                        closes it, says "released" and ends with exit code 0.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "win/bind.h"

namespace {

const win::Proc<decltype(::CommandLineToArgvW)> pCommandLineToArgvW{L"shell32.dll", "CommandLineToArgvW"};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = pCommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    say("usage: file_holder <path>");
    return 2;
  }
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD code = GetLastError();
  LocalFree(argv);
  if (h == INVALID_HANDLE_VALUE) {
    say("failed " + std::to_string(code));
    return 1;
  }
  say("held");
  char buf[256];
  while (std::fgets(buf, sizeof buf, stdin) != nullptr) {
    if (std::strncmp(buf, "release", 7) == 0) break;
  }
  CloseHandle(h);
  say("released");
  return 0;
}

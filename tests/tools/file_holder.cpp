// file_holder: another program that keeps a file open without sharing it, as an antivirus scanner or
// a backup tool may do; the uninstall and update tests hold a client file with it.
//
//   file_holder <path>   opens the existing file with share mode 0 and says "held" on standard output
//                        (or "failed <Windows error code>" and ends with exit code 1); it keeps the
//                        file open until its standard input ends (or a line "release" arrives), then
//                        closes it, says "released" and ends with exit code 0.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The one argument after the program name, its enclosing quotes dropped. Parsed here rather than by
// the shell's CommandLineToArgvW: loading the shell connects a program to the desktop, and under Wine
// the desktop process it then starts keeps open the output pipes of programs the tests start later.
std::wstring onlyArgument() {
  std::wstring line = GetCommandLineW();
  size_t i = 0;
  if (i < line.size() && line[i] == L'"') {
    i = line.find(L'"', 1);
    i = i == std::wstring::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') ++i;
  }
  std::wstring rest = line.substr(i);
  const size_t first = rest.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return {};
  rest = rest.substr(first, rest.find_last_not_of(L" \t") - first + 1);
  if (rest.size() >= 2 && rest.front() == L'"' && rest.back() == L'"') rest = rest.substr(1, rest.size() - 2);
  return rest;
}

}  // namespace

int main() {
  const std::wstring path = onlyArgument();
  if (path.empty()) {
    say("usage: file_holder <path>");
    return 2;
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    say("failed " + std::to_string(GetLastError()));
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

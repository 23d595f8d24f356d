// command_line_runner: starts one command line exactly as written, the way Windows starts the command of
// an Add/Remove Programs entry (CreateProcess with no application name: the program is the first
// word of the text, quoted or not), waits for it and prints its exit code on standard output.
//
//   command_line_runner console    the program shares this process's console and standard streams
//   command_line_runner detached   the program runs without a console and without standard streams, as
//                                  a management tool starts it in the background
//
// The command line is read from standard input (UTF-8, one line; the line end is dropped), so that no
// quoting of this runner's own arguments can change a character of it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "win/win.h"

int main(int argc, char** argv) {
  const bool detached = argc > 1 && std::strcmp(argv[1], "detached") == 0;
  if (argc != 2 || (!detached && std::strcmp(argv[1], "console") != 0)) {
    std::fputs("usage: command_line_runner console|detached < command-line\n", stderr);
    return 2;
  }
  std::string line(std::istreambuf_iterator<char>(std::cin), {});
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::wstring command = base::wide(line);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const DWORD flags = detached ? DETACHED_PROCESS : 0;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, detached ? FALSE : TRUE, flags, nullptr, nullptr, &si,
                      &pi)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return 1;
  }
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  std::printf("%lu\n", code);
  return 0;
}

// command_line_runner: starts one command line exactly as written, the way Windows starts the command of
// an Add/Remove Programs entry (CreateProcess with no application name: the program is the first word
// of the text, quoted or not) and without console or standard streams, as the list of programs or a
// management tool does; waits for it and prints its exit code on standard output.
//
// The command line is read from standard input (UTF-8; a final line end is dropped), so that no quoting
// of this runner's own arguments can change a character of it.
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/text.h"
#include "win/win.h"

int main() {
  std::string line(std::istreambuf_iterator<char>(std::cin), {});
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::wstring command = base::wide(line);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi)) {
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

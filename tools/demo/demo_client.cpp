// A stand-in for the game client's payload in the demo release: it prints its version, its arguments
// and its working directory, and exits with code 0. The version is compiled in:
//
//   x86_64-w64-mingw32-g++-posix -municode -static -O2 -DDEMO_CLIENT_VERSION='"1.0.0"' \
//       -o zelshell.exe demo_client.cpp
//
// Only kernel32 is used, so the program stays small and needs no runtime beside it.
#include <windows.h>

#ifndef DEMO_CLIENT_VERSION
#error "build with -DDEMO_CLIENT_VERSION='\"x.y.z\"'"
#endif

namespace {

HANDLE out() { return GetStdHandle(STD_OUTPUT_HANDLE); }

void put(const char* text, int n = -1) {
  if (n < 0) n = lstrlenA(text);
  DWORD written = 0;
  WriteFile(out(), text, static_cast<DWORD>(n), &written, nullptr);
}

void putWide(const wchar_t* text) {
  char buf[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buf, sizeof buf, nullptr, nullptr);
  if (n > 1) put(buf, n - 1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  put("zel27 demo client " DEMO_CLIENT_VERSION "\n");
  put("  arguments:");
  if (argc <= 1) put(" (none)");
  for (int i = 1; i < argc; ++i) {
    put(" ");
    putWide(argv[i]);
  }
  put("\n  working directory: ");
  wchar_t dir[MAX_PATH];
  if (GetCurrentDirectoryW(MAX_PATH, dir) > 0) putWide(dir);
  put("\n");
  return 0;
}

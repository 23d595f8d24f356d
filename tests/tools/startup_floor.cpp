// startup_floor: the least a networked Windows program costs to start and end on this platform, as
// the floor of the start-up benchmark (bench/startup.py): load WinHTTP as the launcher does (by name,
// from the system directory), open one session, close it and exit.
//
//   startup_floor
//
// Standard output: one JSON line {"session": true|false}. Exit code 0 when the session opened, 1 otherwise.
#include <windows.h>
#include <winhttp.h>

#include <cstdio>

int main() {
  HMODULE dll = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto open = reinterpret_cast<decltype(::WinHttpOpen)*>(
      reinterpret_cast<void*>(dll ? GetProcAddress(dll, "WinHttpOpen") : nullptr));
  auto close = reinterpret_cast<decltype(::WinHttpCloseHandle)*>(
      reinterpret_cast<void*>(dll ? GetProcAddress(dll, "WinHttpCloseHandle") : nullptr));
  HINTERNET session = open && close ? open(L"startup_floor", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0)
                                    : nullptr;
  if (session) close(session);
  std::printf("{\"session\": %s}\n", session ? "true" : "false");
  return session ? 0 : 1;
}

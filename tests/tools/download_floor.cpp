// download_floor: the fastest download this platform allows, as the benchmarks' floor: one WinHTTP GET
// whose body is read into one buffer and written to a file, and nothing else (no proxy choice, no
// checks, no hashing).
//
//   download_floor <http-url> <output path> [buffer KiB, default 1024]
//
// Standard output: one JSON line {"bytes", "ms", "status"} (ms: from the request to the closed file).
// Exit code 0 on a 200 answer written whole, 1 otherwise.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// Resolves the WinHTTP functions at run time, then drives a single request through them in one
// straight pass. Session, connection and request are opened in that order because each call takes
// the handle from the one before. The body then moves through one reused buffer into the output
// file until a read returns nothing. A failed step goes through the shared error printer and ends
// the run with code 1, without a JSON line.
template <class F>
F* bind(const char* name) {
  // Each F has its own static, so the library is loaded once per function type; it is not freed
  // here, which keeps the returned pointers valid.
  static HMODULE dll = LoadLibraryW(L"winhttp.dll");
  return reinterpret_cast<F*>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

std::wstring widen(const std::string& s) {
  // The byte count is enough room, since UTF-16 never needs more units than UTF-8 has bytes: a
  // two-byte letter becomes one unit, a four-byte character two.
  std::wstring w(s.size(), L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()));
  w.resize(n > 0 ? n : 0);
  return w;
}

// Call it directly after the failing call, before another API call can replace the last error.
int fail(const char* what) {
  std::fprintf(stderr, "download_floor: %s failed: %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: download_floor <url> <output> [buffer KiB]\n");
    return 2;
  }
  const size_t bufSize = (argc > 3 ? std::stoul(argv[3]) : 1024) * 1024;
  auto open = bind<decltype(::WinHttpOpen)>("WinHttpOpen");
  auto crack = bind<decltype(::WinHttpCrackUrl)>("WinHttpCrackUrl");
  auto connect = bind<decltype(::WinHttpConnect)>("WinHttpConnect");
  auto openRequest = bind<decltype(::WinHttpOpenRequest)>("WinHttpOpenRequest");
  auto send = bind<decltype(::WinHttpSendRequest)>("WinHttpSendRequest");
  auto receive = bind<decltype(::WinHttpReceiveResponse)>("WinHttpReceiveResponse");
  auto query = bind<decltype(::WinHttpQueryHeaders)>("WinHttpQueryHeaders");
  auto read = bind<decltype(::WinHttpReadData)>("WinHttpReadData");

  const std::wstring url = widen(argv[1]);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256], path[2048];
  // Supplying buffers with their sizes makes the call copy host and path out as terminated
  // strings; a part that does not fit fails the call.
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!crack(url.c_str(), 0, 0, &parts)) return fail("WinHttpCrackUrl");

  // Loading the library and splitting the URL stay outside the measured time; opening the session
  // is inside it.
  const auto began = std::chrono::steady_clock::now();
  HINTERNET session = open(L"download_floor", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return fail("WinHttpOpen");
  HINTERNET conn = connect(session, host, parts.nPort, 0);
  if (!conn) return fail("WinHttpConnect");
  HINTERNET req = openRequest(conn, L"GET", path, nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                              parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!req) return fail("WinHttpOpenRequest");
  if (!send(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) return fail("WinHttpSendRequest");
  if (!receive(req, nullptr)) return fail("WinHttpReceiveResponse");
  DWORD status = 0, len = sizeof status;
  if (!query(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status, &len,
             WINHTTP_NO_HEADER_INDEX)) {
    return fail("WinHttpQueryHeaders");
  }

  // Created only once the headers are in, so a failed connection leaves an existing output file
  // untouched.
  HANDLE out = CreateFileW(widen(argv[2]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return fail("CreateFile");
  auto buf = std::make_unique<char[]>(bufSize);
  unsigned long long total = 0;
  while (true) {
    DWORD got = 0;
    if (!read(req, buf.get(), static_cast<DWORD>(bufSize), &got)) return fail("WinHttpReadData");
    if (got == 0) break;
    DWORD written = 0;
    // A short write counts as failure, so the total matches what reached the file.
    if (!WriteFile(out, buf.get(), got, &written, nullptr) || written != got) return fail("WriteFile");
    total += got;
  }
  if (!CloseHandle(out)) return fail("CloseHandle");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::printf("{\"bytes\": %llu, \"ms\": %lld, \"status\": %lu}\n", total, static_cast<long long>(ms), status);
  // Any other status, such as 404, still has its body saved and its JSON line printed before the
  // 1.
  return status == 200 ? 0 : 1;
}

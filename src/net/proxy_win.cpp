// The Windows half of the proxy layer: the user's WinHTTP proxy settings and the auto-configuration
// script. URLs, the proxy grammars and the resolver's rules are in proxy.cpp.
#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "base/text.h"
#include "net/http.h"
#include "net/proxy.h"
#include "win/bind.h"

namespace net {

namespace {

// --- Windows helpers -------------------------------------------------------------------------------

std::string utf16PtrToString(const wchar_t* p) { return p == nullptr ? std::string() : base::narrow(p); }

void globalFree(void* p) {
  // Both cleanup structs below hand over every text field of a WinHTTP structure. The structures
  // start zeroed, so a field that was not filled in is null and is skipped here.
  if (p != nullptr) ::GlobalFree(p);
}

// Uses the fixed code ERROR_PROC_NOT_FOUND instead of GetLastError, so the message does not depend
// on which system call happened to run last.
base::Error procMissing(const char* name) {
  return base::errorf("{} недоступна: {}", name, base::winError(ERROR_PROC_NOT_FOUND, base::systemMessage(ERROR_PROC_NOT_FOUND)));
}

// The one auto-configuration session of the process (direct), opened at the first lookup and never
// closed.
base::Result<void*> pacSession() {
  static std::once_flag once;
  // The empty error is a placeholder that the guarded call overwrites. Threads that arrive during
  // the first open wait for it, so none sees the placeholder. A failed open is kept as well: later
  // lookups get the same error and nothing is retried.
  static base::Result<void*> session = base::Error("");
  std::call_once(once, [] { session = openWinHTTPSession(L""); });
  return session;
}

}  // namespace

// --- the system settings ----------------------------------------------------------------------------------

base::Result<proxySettings> systemProxySettings() {
  // Checked before the function itself, so that a library that cannot be loaded is reported with
  // its own load error and not as a missing function. A zero last error is replaced, since it
  // would read as success.
  if (win::systemLibrary(L"winhttp.dll") == nullptr) {
    DWORD code = GetLastError();
    if (code == 0) code = ERROR_MOD_NOT_FOUND;
    return base::errorf("winhttp.dll недоступна: {}", base::winError(code, base::systemMessage(code)));
  }
  static win::Proc<decltype(::WinHttpGetIEProxyConfigForCurrentUser)> pGetConfig{L"winhttp.dll",
                                                                                  "WinHttpGetIEProxyConfigForCurrentUser"};
  if (!pGetConfig.available()) return procMissing("WinHttpGetIEProxyConfigForCurrentUser");
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
  BOOL ok = pGetConfig.get()(&cfg);
  // Read at once: the conversions and frees that follow may change the thread's last error.
  DWORD code = GetLastError();
  // WinHTTP allocates these texts and the caller must free them. The destructor does so on every
  // return below, the failed call included.
  struct Free {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG& c;
    ~Free() {
      globalFree(c.lpszAutoConfigUrl);
      globalFree(c.lpszProxy);
      globalFree(c.lpszProxyBypass);
    }
  } freeTexts{cfg};
  if (!ok) {
    return base::errorf("не удалось прочитать настройки прокси Windows: {}", base::winError(code, base::systemMessage(code)));
  }
  proxySettings s;
  s.ProxyList = utf16PtrToString(cfg.lpszProxy);
  s.BypassList = utf16PtrToString(cfg.lpszProxyBypass);
  s.AutoConfigURL = utf16PtrToString(cfg.lpszAutoConfigUrl);
  s.AutoDetect = cfg.fAutoDetect != FALSE;
  // Without either setting ResolvePAC stays empty, so it must be tested before it is called.
  if (s.AutoDetect || !s.AutoConfigURL.empty()) {
    // Captures copies of the address and the flag, because the settings are copied and outlive
    // this call. The session is opened only when a lookup runs, so reading the settings never
    // opens one.
    s.ResolvePAC = [configURL = s.AutoConfigURL, detect = s.AutoDetect](const std::string& url) -> base::Result<std::string> {
      void* session = TRY(pacSession());
      return proxyForURLViaPAC(session, configURL, detect, url);
    };
  }
  return s;
}

base::Result<proxySettings> cachedSystemProxySettings() {
  static std::once_flag once;
  static base::Result<proxySettings> settings = base::Error("");
  std::call_once(once, [] { settings = systemProxySettings(); });
  return settings;
}

base::Result<std::string> proxyForURLViaPAC(void* session, std::string_view autoConfigURL, bool autoDetect,
                                            std::string_view url) {
  static win::Proc<decltype(::WinHttpGetProxyForUrl)> pGetProxy{L"winhttp.dll", "WinHttpGetProxyForUrl"};
  if (!pGetProxy.available()) return procMissing("WinHttpGetProxyForUrl");
  WINHTTP_AUTOPROXY_OPTIONS opts{};
  opts.fAutoLogonIfChallenged = TRUE;
  // Declared outside the branch because opts keeps a bare pointer into it: the buffer must live
  // until WinHttpGetProxyForUrl has returned.
  std::wstring configURL;
  if (!autoConfigURL.empty()) {
    configURL = TRY(base::wideZ(autoConfigURL));
    opts.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    opts.lpszAutoConfigUrl = configURL.c_str();
  }
  if (autoDetect) {
    opts.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  const std::wstring wurl = TRY(base::wideZ(url));
  WINHTTP_PROXY_INFO info{};
  BOOL ok = pGetProxy.get()(static_cast<HINTERNET>(session), wurl.c_str(), &opts, &info);
  DWORD code = GetLastError();
  struct Free {
    WINHTTP_PROXY_INFO& i;
    ~Free() {
      globalFree(i.lpszProxy);
      globalFree(i.lpszProxyBypass);
    }
  } freeTexts{info};
  if (!ok) return base::errorf("сценарий автонастройки прокси не отработал: {}", winhttpError(code));
  // Direct access becomes the empty list, which is a success and distinct from the error above.
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY) return std::string();
  return utf16PtrToString(info.lpszProxy);
}

}  // namespace net

// net: the proxy choice of every request.
//
// Each request asks `proxyForRequest` which proxy to use. The conventional environment variables
// (HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case forms) decide when any of them is set;
// otherwise the signed-in user's Windows proxy settings do (read once per process): loopback direct,
// the bypass list, the manual list, then proxy auto-configuration through WinHttpGetProxyForUrl.
// Proxy trouble never fails a request: the request goes direct and the first trouble is noted in the
// note its run handed the request (`proxyTroubleNote`, one per run in model::updateRun), so that a
// later network failure of that run can be reported as a failure to determine the system proxy.
//
// The grammars (proxy lists, bypass lists, NO_PROXY) and the resolver are pure and take their inputs
// as values, so they are tested without the system; URLs, IP literals and ranges are read by
// net/url.h. Windows functions (winhttp.dll) are bound late.
//
// Threads: any thread. The system settings and the auto-configuration session are made once under a
// once-only guard; a trouble note is guarded by its mutex. Errors are values; the resolver itself
// never returns one.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http_head.h"

namespace net {

// --- the user's Windows settings ---------------------------------------------------------------------

struct proxySettings {
  std::string ProxyList;      // manual proxy list; empty when none
  std::string BypassList;     // hosts that go direct
  std::string AutoConfigURL;  // address of an auto-configuration script; empty when none
  bool AutoDetect = false;    // automatic detection of the configuration is on
  // Present only when AutoDetect is on or AutoConfigURL is set: the proxy list for a request URL.
  std::function<base::Result<std::string>(const std::string& url)> ResolvePAC;
};

// The proxy for a URL under these settings: a proxy URL text, or none for a direct connection.
// Only the auto-configuration lookup can fail.
base::Result<std::optional<std::string>> proxyFor(const proxySettings& settings, std::string_view url);

// Reads the user's settings (WinHttpGetIEProxyConfigForCurrentUser).
base::Result<proxySettings> systemProxySettings();
// The same, read once per process; later calls get the first answer (or its error).
base::Result<proxySettings> cachedSystemProxySettings();

// --- grammars (exposed for tests) ----------------------------------------------------------------------

// Splits at ";", "," and white space; empty pieces dropped.
std::vector<std::string> splitProxyEntries(std::string_view text);
struct proxyListEntry {
  std::string key;  // lower case; "" for a bare entry
  std::string value;
};
// "key=value" and bare entries; empty values ignored; the first entry of each key wins.
std::vector<proxyListEntry> parseProxyList(std::string_view text);
// The list's proxy for a scheme ("http", "https"), else its first bare entry.
std::optional<std::string> proxyFromList(std::string_view list, std::string_view scheme);
// A list value as a proxy URL ("http://" added when it has no scheme); none when it does not make one.
std::optional<std::string> proxyURL(std::string_view value);
bool bypassMatches(std::string_view list, std::string_view host);
bool matchHostPattern(std::string_view pattern, std::string_view host);
bool wildcardMatch(std::string_view pattern, std::string_view host);
// localhost and loopback literals (127.0.0.0/8, ::1).
bool isDirectHost(std::string_view host);

// --- the environment rule ------------------------------------------------------------------------------

// Looks a variable up: none when it is not defined.
using envLookup = std::function<std::optional<std::string>(std::string_view name)>;

// At least one of HTTP_PROXY, http_proxy, HTTPS_PROXY, https_proxy, NO_PROXY, no_proxy is non-blank.
bool envProxyConfigured(const envLookup& lookup);

// The conventional rule of these variables: https URLs use HTTPS_PROXY (else https_proxy), http URLs
// HTTP_PROXY (else http_proxy); NO_PROXY (else no_proxy) lists hosts, domains, addresses and ranges
// that go direct ("*" all); a value without a scheme is read as http; localhost and loopback go
// direct. A value that does not make a proxy URL is an error.
base::Result<std::optional<std::string>> envProxyFor(const envLookup& lookup, std::string_view url);

// --- the resolver ----------------------------------------------------------------------------------------

// The proxy of one request together with the trouble met choosing it (the request then goes direct).
struct proxyChoice {
  std::optional<std::string> proxy;    // none: direct
  std::optional<base::Error> trouble;  // the first trouble of this choice, when there was one
};

// The per-request chooser; every operation left empty takes its default (the process environment,
// the rule above, cachedSystemProxySettings; without a sink trouble is dropped).
struct proxyResolver {
  envLookup lookupEnv;
  std::function<base::Result<std::optional<std::string>>(const envLookup& lookup, std::string_view url)> envRule;
  std::function<base::Result<proxySettings>()> systemSettings;
  std::function<void(const base::Error&)> sink;

  // The proxy URL for a request URL, or none (direct). Never fails: trouble is noted.
  std::optional<std::string> proxyFor(std::string_view url) const;
  void note(const base::Error& err) const;
  // The same choice with its trouble handed back instead of noted: the HTTP client notes it only when
  // the direct connection it led to fails as well.
  proxyChoice choose(std::string_view url) const;
};

// The process-wide choice (a resolver with every default).
std::optional<std::string> proxyForRequest(std::string_view url);

// --- the trouble note --------------------------------------------------------------------------------------

// The first proxy trouble of one run: the text of the first error noted, later ones dropped. A run's
// record makes one and hands it to every request of the run (httpRequest::proxyTrouble), so two runs
// never share a note and none needs resetting. The HTTP client notes the trouble of a request only
// when its direct connection failed too, and forgets the note when a direct connection of the run has
// been answered despite such trouble: a failed auto-detection on a network without a proxy then says
// nothing about later failures. Any thread.
class proxyTroubleNote {
 public:
  void note(const base::Error& err);
  // The noted text (empty when nothing was noted).
  std::string seen() const;
  void forget();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// --- proxy addresses -----------------------------------------------------------------------------------------

// The proxy address without the user name and password it may carry ("http://u:p@h:1" gives
// "http://h:1"): what errors and notices quote, since the password is a secret. A text that is no
// address keeps everything after the last "@" of its authority.
std::string withoutUserInfo(std::string_view proxy);
// The address names a user (the launcher does not sign in to a proxy: such a proxy is used without
// them).
bool carriesUserInfo(std::string_view proxy);

// --- a proxy that could not be reached ------------------------------------------------------------------

// The cause the HTTP client gives the error of a request that could not connect to its proxy or find
// its name: such a request went to the proxy alone and never contacted its server. `proxy` is the
// proxy's "host:port".
base::Error unreachableProxyMark(std::string proxy);
// The "host:port" of the first such mark in the chain.
std::optional<std::string> unreachableProxy(const base::Error& err);

// The cause the HTTP client gives the error of a request that it sent through a proxy ("host:port"):
// the player is told which proxy the connection went through.
base::Error throughProxyMark(std::string proxy);
std::optional<std::string> throughProxy(const base::Error& err);

// The cause of an error made of a proxy's own answer (net/http.h's proxyRefusal): which proxy, and
// whether it asked for a sign-in or refused the request.
struct proxyRefusalSeen {
  std::string proxy;
  proxyAnswer answer = proxyAnswer::refused;
};
base::Error proxyRefusalMark(std::string proxy, proxyAnswer answer);
std::optional<proxyRefusalSeen> proxyRefusalIn(const base::Error& err);
// The error is such a mark itself (not one that holds it further down).
bool isProxyRefusalMark(const base::Error& err);

// --- auto-configuration (Windows) ------------------------------------------------------------------------

// The proxy list that auto-configuration gives for a URL ("" means direct).
base::Result<std::string> proxyForURLViaPAC(void* session, std::string_view autoConfigURL, bool autoDetect,
                                            std::string_view url);

}  // namespace net

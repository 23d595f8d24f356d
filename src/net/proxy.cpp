/*
 * Chooses the proxy for a URL and lets proxy trouble travel inside errors. The resolver asks the
 * environment first, and when a proxy variable is set there, that answer is final; otherwise the
 * system settings decide, with direct and bypassed hosts first, then the fixed list, then the
 * auto-configuration callback. No proxy is an empty optional, and a failed choice gives the same
 * after handing its error to the sink, so the caller connects directly. The marks near the end
 * wrap a proxy address around a sentinel cause, by which it is found again in a nested error.
 */
#include "net/proxy.h"

#include <algorithm>
#include <mutex>

#include "base/environment.h"
#include "base/text.h"
#include "net/http.h"
#include "net/url.h"

namespace net {

namespace {

// host:port split of an address (brackets of an IPv6 literal removed); none without a port.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  std::string_view host;
  size_t colon;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    // A bracketed address needs a colon right after the bracket: "[::1]:8080" gives "::1" and
    // "8080", while "[::1]" alone gives none.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
    // A second colon without brackets means a bare IPv6 literal such as "::1", whose last group
    // must not be taken for a port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::string(port));
}

// --- NO_PROXY --------------------------------------------------------------------------------------

struct noProxyRule {
  // Set by a lone "*", which also ends the parsing: entries after it are not stored.
  bool all = false;
  struct ipMatch {
    ipAddress ip;
    std::string port;
  };
  struct domainMatch {
    std::string host;  // begins with "."
    std::string port;
    bool matchHost = false;  // the bare name matches too
  };
  std::vector<ipMatch> ips;
  std::vector<cidr> ranges;
  std::vector<domainMatch> domains;
};

noProxyRule parseNoProxy(std::string_view text) {
  noProxyRule rule;
  for (const std::string& raw : base::split(text, ",")) {
    std::string p = base::lowerUnicode(base::trimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") {
      rule.all = true;
      return rule;
    }
    if (auto range = parseCIDR(p)) {
      rule.ranges.push_back(*range);
      continue;
    }
    std::string phost, pport;
    if (auto hp = splitHostPort(p)) {
      phost = hp->first;
      pport = hp->second;
      // An entry with a port but no host, such as ":8080", is ignored.
      if (phost.empty()) continue;
    } else {
      phost = p;
    }
    if (auto ip = parseIP(phost)) {
      rule.ips.push_back({*ip, pport});
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com" and covers subdomains only. "example.com" is stored
    // as ".example.com" too, but with matchHost set, so it covers the bare name as well. The
    // stored dot keeps "notexample.com" from matching either.
    if (base::startsWith(phost, "*.")) phost.erase(0, 1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    rule.domains.push_back({phost, pport, matchHost});
  }
  return rule;
}

bool useProxy(const noProxyRule& rule, std::string_view host, std::string_view port) {
  // Loopback hosts go direct before any rule is looked at, so NO_PROXY need not name them.
  if (base::equalFoldASCII(host, "localhost")) return false;
  auto ip = parseIP(host);
  if (ip && ip->isLoopback()) return false;
  if (rule.all) return false;
  std::string h = base::lowerUnicode(base::trimSpace(host));
  if (ip) {
    for (const auto& m : rule.ips) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
    for (const auto& r : rule.ranges) {
      if (r.contains(*ip)) return false;
    }
  }
  for (const auto& m : rule.domains) {
    // The substr(1) drops the stored leading dot to compare the bare name. A rule with an empty
    // port applies to all ports.
    bool hit = base::endsWith(h, m.host) || (m.matchHost && std::string_view(h) == std::string_view(m.host).substr(1));
    if (hit && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

std::optional<std::string> firstSet(const envLookup& lookup, std::string_view upper, std::string_view lower) {
  for (std::string_view name : {upper, lower}) {
    // An empty value counts as unset, so an empty upper-case variable does not hide the lower-case
    // one.
    if (auto v = lookup(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// A proxy variable's value as a proxy URL; a value without a scheme is read as http.
base::Result<std::string> parseEnvProxy(std::string_view value) {
  // The scheme is added before parsing, because in "proxy:3128" the part before the colon could be
  // read as a scheme.
  const std::string text = value.find("://") == std::string_view::npos ? "http://" + std::string(value) : std::string(value);
  auto u = parseURL(text);
  // The reason of a parse error quotes the address: the password it may hold stays out of it.
  if (!u) {
    return base::errorf("адрес прокси {} не разбирается: {}", base::quote(withoutUserInfo(value)),
                        base::replaceAll(u.error().message(), text, withoutUserInfo(text)));
  }
  if (u->host.empty()) return base::errorf("адрес прокси {} не разбирается: нет имени сервера", base::quote(withoutUserInfo(value)));
  return u->text();
}

envLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    auto v = base::getEnv(name);
    if (!v) return std::nullopt;
    return *v;
  };
}

}  // namespace

// --- grammars --------------------------------------------------------------------------------------------

std::vector<std::string> splitProxyEntries(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = base::trimmed(cur);
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  // The text is walked by whole characters, so Unicode white space separates entries too and a
  // multi-byte character is copied complete. The step is the byte count decodeRune reports, which
  // must be above zero for the loop to end.
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = base::decodeRune(text, i, &n);
    if (r == U';' || r == U',' || base::isSpace(r)) {
      flush();
    } else {
      cur.append(text.substr(i, n));
    }
    i += n;
  }
  // The last entry has no separator after it and would be lost without this call.
  flush();
  return out;
}

std::vector<proxyListEntry> parseProxyList(std::string_view text) {
  std::vector<proxyListEntry> out;
  for (const std::string& entry : splitProxyEntries(text)) {
    proxyListEntry e;
    if (size_t eq = entry.find('='); eq != std::string::npos) {
      e.key = base::lowerUnicode(base::trimSpace(std::string_view(entry).substr(0, eq)));
      e.value = base::trimmed(std::string_view(entry).substr(eq + 1));
    } else {
      e.value = entry;
    }
    // Empty values go before the duplicate check, so in "http=;http=p:1" the second entry is kept.
    if (e.value.empty()) continue;
    bool seen = false;
    // The first entry of a key wins, and entries without a key share the empty one:
    // "p:1;q:2;https=r:3" keeps p:1 and r:3.
    for (const auto& o : out) seen = seen || o.key == e.key;
    if (!seen) out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> proxyFromList(std::string_view list, std::string_view scheme) {
  const auto entries = parseProxyList(list);
  const std::string want = base::asciiLower(scheme);
  const proxyListEntry* pick = nullptr;
  for (const auto& e : entries) {
    // An entry for the scheme beats the general one wherever it stands. With "p:1;https=q:2" an
    // https URL gets q:2 and an http URL gets p:1; with "https=q:2" alone an http URL gets none.
    if (e.key == want) pick = &e;
  }
  if (pick == nullptr) {
    for (const auto& e : entries) {
      if (e.key.empty()) {
        pick = &e;
        break;
      }
    }
  }
  if (pick == nullptr) return std::nullopt;
  // If the picked value is unusable the result is none; the general entry is not tried in its
  // place.
  return proxyURL(pick->value);
}

std::optional<std::string> proxyURL(std::string_view value) {
  std::string v = base::trimmed(value);
  if (v.empty()) return std::nullopt;
  if (v.find("://") == std::string::npos) v = "http://" + v;
  auto u = parseURL(v);
  if (!u || u->host.empty()) return std::nullopt;
  return u->text();
}

bool isDirectHost(std::string_view host) {
  // Brackets are stripped so that "[::1]" and "::1" are judged alike.
  std::string_view h = base::trimLeft(base::trimRight(host, "[]"), "[]");
  if (h.empty()) return false;
  if (base::equalFoldASCII(h, "localhost")) return true;
  auto ip = parseIP(h);
  return ip && ip->isLoopback();
}

bool bypassMatches(std::string_view list, std::string_view host) {
  std::string h = base::lowerUnicode(base::trimLeft(base::trimRight(host, "[]"), "[]"));
  if (h.empty()) return false;
  for (const std::string& raw : splitProxyEntries(list)) {
    std::string e = base::lowerUnicode(raw);
    if (e == "<local>") {
      // "<local>" covers names without a dot: "intranet" matches, while "intranet.example.com"
      // goes on to the remaining entries.
      if (h.find('.') == std::string::npos) return true;
      continue;
    }
    if (e == "*") return true;
    if (matchHostPattern(e, h)) return true;
  }
  return false;
}

bool matchHostPattern(std::string_view pattern, std::string_view h) {
  // The comparisons are by exact bytes, so both sides must already be in lower case, as
  // bypassMatches makes them. ".example.com" matches "a.example.com" but not "example.com".
  if (pattern == h) return true;
  if (base::startsWith(pattern, ".")) return base::endsWith(h, pattern);
  if (pattern.find('*') != std::string_view::npos) return wildcardMatch(pattern, h);
  return false;
}

bool wildcardMatch(std::string_view pattern, std::string_view h) {
  const std::vector<std::string> pieces = base::split(pattern, "*");
  if (pieces.size() == 1) return pattern == h;
  // The piece before the first "*" must start the host and is cut off, so later pieces cannot
  // reuse its characters: "ab*ba" does not match "aba", because only "a" is left for "ba".
  if (!base::startsWith(h, pieces.front())) return false;
  std::string_view rest = h.substr(pieces.front().size());
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    // Taking the leftmost hit leaves the most text for the pieces that follow, so no other
    // position needs to be tried.
    size_t at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest = rest.substr(at + pieces[i].size());
  }
  const std::string& last = pieces.back();
  return last.empty() || base::endsWith(rest, last);
}

// --- the environment rule ------------------------------------------------------------------------------

bool envProxyConfigured(const envLookup& lookup) {
  for (std::string_view name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    // NO_PROXY alone is enough to put the environment in charge; the resolver then never reaches
    // the system settings and every request goes direct.
    if (auto v = lookup(name); v && !base::isBlank(*v)) return true;
  }
  return false;
}

base::Result<std::optional<std::string>> envProxyFor(const envLookup& lookup, std::string_view url) {
  auto u = parseURL(url);
  if (!u) return std::optional<std::string>();
  std::optional<std::string> value;
  std::string defaultPort;
  if (u->scheme == "https") {
    value = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
    defaultPort = "443";
  } else if (u->scheme == "http") {
    value = firstSet(lookup, "HTTP_PROXY", "http_proxy");
    defaultPort = "80";
  }
  // A scheme other than http or https has no variable here and so gets no proxy.
  if (!value) return std::optional<std::string>();
  std::string port = u->port();
  if (port.empty()) port = defaultPort;
  const noProxyRule rule = parseNoProxy(firstSet(lookup, "NO_PROXY", "no_proxy").value_or(""));
  if (!useProxy(rule, u->hostname(), port)) return std::optional<std::string>();
  // The proxy address is parsed only once it is needed, so a malformed one causes no error for
  // hosts that NO_PROXY exempts.
  return std::optional<std::string>(TRY(parseEnvProxy(*value)));
}

// --- the system settings ----------------------------------------------------------------------------------

base::Result<std::optional<std::string>> proxyFor(const proxySettings& s, std::string_view url) {
  if (url.empty()) return std::optional<std::string>();
  auto u = parseURL(url);
  if (!u) return std::optional<std::string>();
  const std::string host = u->hostname();
  // This test stands before both sources, so the bypass list also holds for auto-configuration,
  // which is then not run at all.
  if (isDirectHost(host) || bypassMatches(s.BypassList, host)) return std::optional<std::string>();
  // A fixed list without a usable entry for this scheme does not settle the matter;
  // auto-configuration is still asked.
  if (auto p = proxyFromList(s.ProxyList, u->scheme)) return p;
  if (s.ResolvePAC) {
    // A failure of the callback goes to the caller as an error. Its answer is read with the same
    // grammar as the fixed list.
    const std::string list = TRY(s.ResolvePAC(std::string(url)));
    return proxyFromList(list, u->scheme);
  }
  return std::optional<std::string>();
}

// --- the resolver -------------------------------------------------------------------------------------------

std::optional<std::string> proxyResolver::proxyFor(std::string_view url) const {
  if (url.empty()) return std::nullopt;
  // A hook that is not set falls back to the real source, here the environment of the process.
  const envLookup lookup = lookupEnv ? lookupEnv : processEnvironment();
  if (envProxyConfigured(lookup)) {
    auto r = envRule ? envRule(lookup, url) : envProxyFor(lookup, url);
    if (!r) {
      note(r.error());
      return std::nullopt;
    }
    // This is final even when it holds no proxy: an exemption by NO_PROXY must not be overruled by
    // the system settings.
    return *r;
  }
  auto settings = systemSettings ? systemSettings() : cachedSystemProxySettings();
  if (!settings) {
    note(settings.error());
    return std::nullopt;
  }
  auto r = net::proxyFor(*settings, url);
  if (!r) {
    note(r.error());
    return std::nullopt;
  }
  return *r;
}

proxyChoice proxyResolver::choose(std::string_view url) const {
  proxyChoice choice;
  // Works on a copy, so the sink can be replaced without touching this resolver, which other
  // threads may be using. The sink refers to the local choice, and the copy does not outlive this
  // call. The original sink does not hear of the trouble; the caller finds the first error in
  // choice.trouble.
  proxyResolver keeping = *this;
  keeping.sink = [&choice](const base::Error& err) {
    if (!choice.trouble) choice.trouble = err;
  };
  choice.proxy = keeping.proxyFor(url);
  return choice;
}

void proxyResolver::note(const base::Error& err) const {
  if (sink) sink(err);
}

std::optional<std::string> proxyForRequest(std::string_view url) {
  // Built once, on first use, and given no sink: trouble met here is dropped, and a caller that
  // needs it uses choose.
  static const proxyResolver resolver;
  return resolver.proxyFor(url);
}

// --- the trouble note ----------------------------------------------------------------------------------------

void proxyTroubleNote::note(const base::Error& err) {
  std::lock_guard lock(mu_);
  // The first trouble is kept until forget; an empty text stands for none.
  if (text_.empty()) text_ = err.message();
}

std::string proxyTroubleNote::seen() const {
  std::lock_guard lock(mu_);
  return text_;
}

void proxyTroubleNote::forget() {
  std::lock_guard lock(mu_);
  text_.clear();
}

// --- proxy addresses -----------------------------------------------------------------------------------------

namespace {

// Where the authority of an address begins and ends (after "scheme://", or from the start).
std::pair<size_t, size_t> authorityOf(std::string_view s) {
  size_t from = s.find("://");
  from = from == std::string_view::npos ? 0 : from + 3;
  size_t to = s.find_first_of("/?#", from);
  if (to == std::string_view::npos) to = s.size();
  return {from, to};
}

}  // namespace

std::string withoutUserInfo(std::string_view proxy) {
  const auto [from, to] = authorityOf(proxy);
  const size_t at = proxy.substr(from, to - from).rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  std::string out(proxy.substr(0, from));
  out.append(proxy.substr(from + at + 1));
  return out;
}

bool carriesUserInfo(std::string_view proxy) {
  const auto [from, to] = authorityOf(proxy);
  return proxy.substr(from, to - from).find('@') != std::string_view::npos;
}

// --- a proxy that could not be reached ------------------------------------------------------------------

namespace {

// The one cause of a mark, whose own text is the proxy.
constexpr base::Sentinel kProxyUnreachable{"прокси-сервер недоступен"};
// Sentinels are recognized by their address, so each must remain a single object; changing a text
// does not affect the search.
constexpr base::Sentinel kThroughProxy{"через прокси-сервер"};
constexpr base::Sentinel kProxySignIn{"прокси-сервер требует входа"};
constexpr base::Sentinel kProxyRefused{"прокси-сервер отказал в запросе"};

// The text of the first mark in the chain whose one cause is the sentinel.
std::optional<std::string> markIn(const base::Error& err, const base::Sentinel& which) {
  for (const base::Error& c : err.causes()) {
    // The sentinel sits one level below the mark, so the text returned is that of its parent, the
    // proxy address. The search goes depth first, and an error that is itself the bare sentinel
    // gives none.
    if (c.sentinel() == &which) return err.message();
    if (auto text = markIn(c, which)) return text;
  }
  return std::nullopt;
}

}  // namespace

base::Error unreachableProxyMark(std::string proxy) {
  return base::Error::withCauses(std::move(proxy), {base::Error(kProxyUnreachable)});
}

std::optional<std::string> unreachableProxy(const base::Error& err) { return markIn(err, kProxyUnreachable); }

base::Error throughProxyMark(std::string proxy) {
  // The proxy address becomes the message and the sentinel its cause; once the mark is attached to
  // a request's error, throughProxy gets the address back from any depth.
  return base::Error::withCauses(std::move(proxy), {base::Error(kThroughProxy)});
}

std::optional<std::string> throughProxy(const base::Error& err) { return markIn(err, kThroughProxy); }

base::Error proxyRefusalMark(std::string proxy, proxyAnswer answer) {
  // Any answer but signIn is marked as refused, passedOn included, so callers must sort that one
  // out beforehand.
  return base::Error::withCauses(std::move(proxy),
                                 {base::Error(answer == proxyAnswer::signIn ? kProxySignIn : kProxyRefused)});
}

bool isProxyRefusalMark(const base::Error& err) {
  // Looks at direct causes only: it tells whether err is the mark itself, not whether one lies
  // deeper, which is what proxyRefusalIn finds.
  return std::any_of(err.causes().begin(), err.causes().end(), [](const base::Error& c) {
    return c.sentinel() == &kProxySignIn || c.sentinel() == &kProxyRefused;
  });
}

std::optional<proxyRefusalSeen> proxyRefusalIn(const base::Error& err) {
  // The whole chain is searched for a sign-in first, so it wins over a refusal even if that one
  // lies nearer the top.
  if (auto proxy = markIn(err, kProxySignIn)) return proxyRefusalSeen{*proxy, proxyAnswer::signIn};
  if (auto proxy = markIn(err, kProxyRefused)) return proxyRefusalSeen{*proxy, proxyAnswer::refused};
  return std::nullopt;
}

}  // namespace net

#include "net/proxy.h"

#include <mutex>

#include "base/fs.h"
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
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = s.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = s.substr(0, colon);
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
      if (phost.empty()) continue;
    } else {
      phost = p;
    }
    if (auto ip = parseIP(phost)) {
      rule.ips.push_back({*ip, pport});
      continue;
    }
    if (phost.empty()) continue;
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
    bool hit = base::endsWith(h, m.host) || (m.matchHost && std::string_view(h) == std::string_view(m.host).substr(1));
    if (hit && (m.port.empty() || m.port == port)) return false;
  }
  return true;
}

std::optional<std::string> firstSet(const envLookup& lookup, std::string_view upper, std::string_view lower) {
  for (std::string_view name : {upper, lower}) {
    if (auto v = lookup(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

// A proxy variable's value as a proxy URL; a value without a scheme is read as http.
base::Result<std::string> parseEnvProxy(std::string_view value) {
  const std::string text = value.find("://") == std::string_view::npos ? "http://" + std::string(value) : std::string(value);
  auto u = parseURL(text);
  if (!u) return base::errorf("адрес прокси {} не разбирается: {}", base::quote(value), u.error().message());
  if (u->host.empty()) return base::errorf("адрес прокси {} не разбирается: нет имени сервера", base::quote(value));
  return u->text();
}

envLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    auto v = base::fs::getEnv(name);
    if (!v) return std::nullopt;
    return *v;
  };
}

std::mutex gTroubleMu;
std::string gTrouble;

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
    if (e.value.empty()) continue;
    bool seen = false;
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
      if (h.find('.') == std::string::npos) return true;
      continue;
    }
    if (e == "*") return true;
    if (matchHostPattern(e, h)) return true;
  }
  return false;
}

bool matchHostPattern(std::string_view pattern, std::string_view h) {
  if (pattern == h) return true;
  if (base::startsWith(pattern, ".")) return base::endsWith(h, pattern);
  if (pattern.find('*') != std::string_view::npos) return wildcardMatch(pattern, h);
  return false;
}

bool wildcardMatch(std::string_view pattern, std::string_view h) {
  const std::vector<std::string> pieces = base::split(pattern, "*");
  if (pieces.size() == 1) return pattern == h;
  if (!base::startsWith(h, pieces.front())) return false;
  std::string_view rest = h.substr(pieces.front().size());
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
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
  if (!value) return std::optional<std::string>();
  std::string port = u->port();
  if (port.empty()) port = defaultPort;
  const noProxyRule rule = parseNoProxy(firstSet(lookup, "NO_PROXY", "no_proxy").value_or(""));
  if (!useProxy(rule, u->hostname(), port)) return std::optional<std::string>();
  return std::optional<std::string>(TRY(parseEnvProxy(*value)));
}

// --- the system settings ----------------------------------------------------------------------------------

base::Result<std::optional<std::string>> proxyFor(const proxySettings& s, std::string_view url) {
  if (url.empty()) return std::optional<std::string>();
  auto u = parseURL(url);
  if (!u) return std::optional<std::string>();
  const std::string host = u->hostname();
  if (isDirectHost(host) || bypassMatches(s.BypassList, host)) return std::optional<std::string>();
  if (auto p = proxyFromList(s.ProxyList, u->scheme)) return p;
  if (s.ResolvePAC) {
    const std::string list = TRY(s.ResolvePAC(std::string(url)));
    return proxyFromList(list, u->scheme);
  }
  return std::optional<std::string>();
}

// --- the resolver -------------------------------------------------------------------------------------------

std::optional<std::string> proxyResolver::proxyFor(std::string_view url) const {
  if (url.empty()) return std::nullopt;
  const envLookup lookup = lookupEnv ? lookupEnv : processEnvironment();
  if (envProxyConfigured(lookup)) {
    auto r = envRule ? envRule(lookup, url) : envProxyFor(lookup, url);
    if (!r) {
      note(r.error());
      return std::nullopt;
    }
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
  proxyResolver keeping = *this;
  keeping.sink = [&choice](const base::Error& err) {
    if (!choice.trouble) choice.trouble = err;
  };
  choice.proxy = keeping.proxyFor(url);
  return choice;
}

void proxyResolver::note(const base::Error& err) const {
  if (sink) {
    sink(err);
  } else {
    noteProxyTrouble(err);
  }
}

std::optional<std::string> proxyForRequest(std::string_view url) {
  static const proxyResolver resolver;
  return resolver.proxyFor(url);
}

// --- the trouble note ----------------------------------------------------------------------------------------

void noteProxyTrouble(const base::Error& err) {
  std::lock_guard lock(gTroubleMu);
  if (gTrouble.empty()) gTrouble = err.message();
}

std::string proxyTroubleSeen() {
  std::lock_guard lock(gTroubleMu);
  return gTrouble;
}

void resetProxyTrouble() {
  std::lock_guard lock(gTroubleMu);
  gTrouble.clear();
}

// --- a proxy that could not be reached ------------------------------------------------------------------

namespace {

// The one cause of a mark, whose own text is the proxy.
constexpr base::Sentinel kProxyUnreachable{"прокси-сервер недоступен"};

}  // namespace

base::Error unreachableProxyMark(std::string proxy) {
  return base::Error::withCauses(std::move(proxy), {base::Error(kProxyUnreachable)});
}

std::optional<std::string> unreachableProxy(const base::Error& err) {
  for (const base::Error& c : err.causes()) {
    if (c.sentinel() == &kProxyUnreachable) return err.message();
    if (auto proxy = unreachableProxy(c)) return proxy;
  }
  return std::nullopt;
}

}  // namespace net

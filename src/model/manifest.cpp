#include "model/manifest.h"

#include <map>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/json_file.h"
#include "base/test_settings.h"
#include "base/text.h"
#include "base/winpath.h"
#include "archive/archive.h"
#include "model/env.h"
#include "model/failures.h"
#include "model/state.h"
#include "net/http.h"
#include "model/installid.h"
#include "model/run.h"
#include "model/state_install.h"
#include "net/url.h"
#include "i18n/catalog.h"
#include "relsign/relsign.h"

namespace model {

// --- the request -------------------------------------------------------------------------------------

static_assert(kManifestRequestDeadline == base::kTestManifestDeadline.standard);
std::chrono::milliseconds manifestRequestDeadline() { return base::testSettings()->manifestDeadline; }

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a blank, "%XX" a byte; a broken escape is none.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Form encoding of one query component: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte "%XX".
std::string queryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using queryValues = std::map<std::string, std::vector<std::string>>;  // keys in byte order

// The pairs of a raw query; pieces with a ";" or a broken escape are dropped, as the form reader does.
queryValues parseQuery(std::string_view raw) {
  queryValues out;
  for (const auto& piece : base::split(raw, "&")) {
    if (piece.empty() || piece.find(';') != std::string::npos) continue;
    size_t eq = piece.find('=');
    std::string_view k = std::string_view(piece).substr(0, eq);
    std::string_view v = eq == std::string::npos ? std::string_view() : std::string_view(piece).substr(eq + 1);
    auto key = queryUnescape(k);
    auto value = queryUnescape(v);
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

std::string encodeQuery(const queryValues& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += queryEscape(k);
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

}  // namespace

std::string installedVersionForRequest(const launcherEnv& env) {
  auto st = readStandState(env.rootDir);
  if (!st || !st->has_value()) return "";
  const installState& in = *(*st)->install;
  return in.active_version.empty() ? in.last_successful_version : in.active_version;
}

std::string manifestRequestURL(const launcherEnv& env) {
  auto u = net::parseURL(env.manifestURL);
  if (!u) return env.manifestURL;
  queryValues q = parseQuery(u->rawQuery);
  auto set = [&](const char* key, const std::string& value) {
    if (!value.empty()) q[key] = {value};
  };
  set("version", installedVersionForRequest(env));
  set("launcher", env.launcherVersion);
  set("channel", env.channel);
  set("install_id", installIDForRequest(env));
  u->rawQuery = encodeQuery(q);
  return u->text();
}

base::Result<releaseManifest> fetchManifest(const launcherEnv& env, const std::shared_ptr<net::proxyTroubleNote>& trouble) {
  net::httpRequest request;
  request.method = "GET";
  request.url = manifestRequestURL(env);
  // The idle limit alone lets a server that trickles a byte now and then hold the run for days.
  request.deadline = std::chrono::steady_clock::now() + manifestRequestDeadline();
  request.proxyTrouble = trouble;
  net::httpResponse response = TRY(net::sharedHTTPClient().send(request));
  // The response's destructor ends the exchange on every way out.
  if (response.statusCode() != 200) {
    const std::string text = fmt::format("manifest request failed with status {}", response.status());
    // The proxy answered itself (it wants a sign-in, it refused): the player has to see to the proxy.
    if (auto refusal = net::proxyRefusal(response)) {
      return base::Error::withCauses(fmt::format("{} (ответ прокси-сервера {})", text, response.proxy()), {*refusal});
    }
    return base::Error(text);
  }
  std::string body = TRY(response.readAll(kManifestBodyLimit));
  auto parsed = parseReleaseManifest(body);
  // A document the list's own checks refuse (its signature, a field of it) is told as such; an answer
  // that is no such document at all (a network's sign-in page, an empty answer, plain text) is told as
  // what it is.
  if (parsed) return parsed;
  const bool page = net::webPageType(response.headers()) || net::looksLikeMarkup(body);
  if (!page && net::leadingCharacter(body) == '{') return parsed;  // a JSON object, as a list is
  const std::string server = serverIn(request.url);
  return base::Error::withCauses(
      fmt::format("ответ {} на запрос манифеста — не список выпусков{}: {}", server,
                  page ? " (веб-страница)" : "", parsed.error().message()),
      {parsed.error(), wrongAnswerMark(expectedAnswer::releaseList, server, page)});
}

// --- sources -----------------------------------------------------------------------------------------

std::string manifestCachePath(const std::string& root) {
  return base::winpath::join({root, "state", "manifest-cache.json"});
}

bool manifestFromLocalFile(const launcherEnv& env) { return !base::isBlank(env.manifestFile); }

namespace {

bool sameSources(const launcherEnv& a, const launcherEnv& b) {
  return a.manifestFile == b.manifestFile && a.manifestURL == b.manifestURL && a.rootDir == b.rootDir &&
         a.channel == b.channel && a.launcherVersion == b.launcherVersion;
}

}  // namespace

manifestFetchAhead::manifestFetchAhead(const launcherEnv& env, std::shared_ptr<net::proxyTroubleNote> trouble)
    : env_(std::make_unique<const launcherEnv>(env)), trouble_(std::move(trouble)) {
  task_ = std::thread([this] { result_ = loadManifestSource(*env_, trouble_); });
}

manifestFetchAhead::~manifestFetchAhead() {
  if (task_.joinable()) task_.join();
}

std::optional<base::Result<manifestLoad>> manifestFetchAhead::take(const launcherEnv& env) {
  if (taken_ || !sameSources(env, *env_)) return std::nullopt;
  taken_ = true;
  if (task_.joinable()) task_.join();
  return std::move(result_);
}

base::Result<manifestLoad> loadManifestSource(const launcherEnv& env, const std::shared_ptr<net::proxyTroubleNote>& trouble) {
  manifestLoad out;
  if (!env.manifestFile.empty()) {
    out.manifest = TRY(readManifestJSON(env.manifestFile));
    out.source = env.manifestFile;
    return out;
  }
  const std::string cache = manifestCachePath(env.rootDir);
  if (!env.manifestURL.empty()) {
    auto fetched = fetchManifest(env, trouble);
    if (fetched) {
      out.manifest = std::move(*fetched);
      out.source = env.manifestURL;
      out.fromServer = true;
      return out;
    }
    auto cached = readManifestJSON(cache);
    if (!cached) return fetched.error();
    out.manifest = std::move(*cached);
    out.source = cache;
    out.fromCache = true;
    out.fetchNetworkFailure = isNetworkFailure(fetched.error());
    out.fetchError = fetched.error();
    if (auto info = base::fs::stat(cache)) out.cachedAtUnix = info->modifiedUnix;
    return out;
  }
  auto cached = readManifestJSON(cache);
  if (!cached) return base::Error("manifest source is not provided and cache is unavailable");
  out.manifest = std::move(*cached);
  out.source = cache;
  out.fromCache = true;
  return out;
}

namespace {

base::Result<manifestLoad> loadChecked(const launcherEnv& env, updateRun* run) {
  std::optional<base::Result<manifestLoad>> ahead;
  if (run) ahead = run->takeManifestAhead(env);
  manifestLoad load = TRY(ahead ? std::move(*ahead) : loadManifestSource(env, run ? run->proxyTrouble() : nullptr));
  if (run && load.fromServer) run->rememberLauncherNotice(load.manifest.launcher_notice);
  if (!manifestFromLocalFile(env)) {
    launcherState state;
    if (auto st = viewState(env)) state = std::move(st->state);
    decisionRejection refusal = checkDecisionFreshness(base::now(), load.manifest, env, state);
    if (!refusal.empty()) return base::Error(fmt::format("манифест отвергнут: {}", refusal));
  }
  return load;
}

}  // namespace

base::Result<manifestLoad> loadManifestFrom(const launcherEnv& env) { return loadChecked(env, nullptr); }

base::Result<manifestLoad> loadManifestFrom(const launcherEnv& env, updateRun& run) { return loadChecked(env, &run); }

bool manifestLoadSawNetworkFailure(const base::Result<manifestLoad>& load) {
  if (!load) return isNetworkFailure(load.error());
  return load->fetchNetworkFailure;
}

base::Status saveManifestCache(const std::string& root, const releaseManifest& manifest) {
  return base::writeJSONFileAtomic(manifestCachePath(root), manifest);
}

// --- the launcher notice -----------------------------------------------------------------------------

namespace {

// The notice's download address for the current language, or "" when it is not an https URL with a
// host: the address is not signed, and the user is sent there for a new launcher.
std::string usableDownloadURL(const launcherNotice& n) {
  std::string url = base::trimmed(n.download_url);
  if (url.empty()) return "";
  std::string lang = i18n::Language();
  if (lang.empty()) lang = "en";
  url = base::replaceAll(url, "{lang}", lang);
  auto u = net::parseURL(url);
  if (!u || u->scheme != "https" || u->hostname().empty()) return "";
  return url;
}

}  // namespace

std::string launcherNoticeDownloadURL(const std::optional<launcherNotice>& notice) {
  if (!notice) return "";
  return usableDownloadURL(*notice);
}

launcherNoticeText launcherNoticeTexts(const std::optional<launcherNotice>& notice, const std::string& installed) {
  if (!notice || usableDownloadURL(*notice).empty()) return {};
  launcherNoticeText out;
  std::string text = base::trimmed(notice->text);
  if (notice->code == "outdated") {
    out.headline = i18n::T("launcherNotice.outdated.headline");
    out.detail = i18n::T("launcherNotice.outdated.detail", {{"installed", installed}, {"current", notice->version}});
  } else {
    if (text.empty()) return {};
    out.headline = text;
  }
  if (!text.empty() && text != out.headline) out.detail = out.detail.empty() ? text : out.detail + " " + text;
  return out;
}

}  // namespace model

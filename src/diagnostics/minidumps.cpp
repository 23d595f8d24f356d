/*
 * Finds crash dumps in the current and legacy folders, uploads them as multipart forms and deletes
 * the ones the server confirms. sendMinidumps passes the throttle, opens the journal and handles
 * the folders one after the other: collectMinidumps sorts out what can be sent, postMinidump
 * uploads one dump with tags from its JSON neighbour, and recordMinidumpReport logs the outcome. A
 * dump leaves the disk after a confirmed upload or when it is empty or too old; after a failed
 * upload it stays for a later pass.
 */
#include <algorithm>
#include <chrono>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/manifest.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/internal.h"

namespace diagnostics {

namespace {

// One budget shared by all uploads from a folder, not one for each dump.
constexpr auto kFolderDeadline = std::chrono::seconds(20);
constexpr auto kMaxAge = std::chrono::hours(720);  // 30 days

// Quotes and backslashes of a form field's file name are escaped, as browsers and servers expect.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Normally 48 hex digits: 16 random bytes give 32, and the first 8 of them again give 16 more.
// Without random bytes the clock gives 32.
std::string newBoundary() {
  if (auto r = base::random16()) return base::hexLower(r->data(), r->size()) + base::hexLower(r->data(), 8);
  return fmt::format("{:032x}", static_cast<uint64_t>(base::now().time_since_epoch().count()));
}

// The range fits both spellings of an id: 32 plain hex digits, or 36 characters with dashes.
bool isEventIDText(std::string_view s) {
  if (s.size() < 32 || s.size() > 40) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

struct acceptedReply {
  std::string id;
  template <class V>
  void fields(V& v) {
    v("id", id);
  }
};

}  // namespace

// A blank environment gives an empty path, which sendMinidumps skips.
base::Result<std::string> minidumpsDir(const launcherEnv& env) {
  if (base::isBlank(env.environment)) return std::string();
  std::string dir = TRY(clientDataDir(env));
  return base::winpath::join({dir, "crash.dmp"});
}

base::Result<std::string> legacyMinidumpsDir(const launcherEnv& env) {
  if (base::isBlank(env.environment)) return std::string();
  std::string appData = TRY(detail::roamingAppData());
  return base::winpath::join({appData, "Tavrin", "zel27", "crash.dmp", env.environment});
}

// Matching ignores ASCII case. The shortest names that pass are "zelshell.exe.dmp" (16 characters)
// and "md.dmp" (6).
bool isMinidumpName(std::string_view name) {
  std::string lower = base::asciiLower(name);
  if (!base::endsWith(lower, ".dmp")) return false;
  if (base::startsWith(lower, "zelshell.exe")) return lower.size() > 15;
  if (base::startsWith(lower, "md")) return lower.size() > 5;
  return false;
}

// A dot counts as an extension only in the last path step: "crash.dmp\md1.dmp" gives
// "crash.dmp\md1.json", while "crash.dmp\md1" gives "crash.dmp\md1.json" by appending.
std::string minidumpContextPath(std::string_view dumpPath) {
  size_t sep = dumpPath.find_last_of("\\/");
  size_t dot = dumpPath.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) {
    return std::string(dumpPath) + ".json";
  }
  return std::string(dumpPath.substr(0, dot)) + ".json";
}

// Removes the context file with the dump, so that no JSON is left without its dump. Failures are
// ignored.
void removeMinidump(const std::string& path) {
  (void)base::fs::removeFile(path);
  (void)base::fs::removeFile(minidumpContextPath(path));
}

// A missing or unreadable context is not an error: the dump is then sent without tags or user.
std::optional<minidumpContext> readMinidumpContext(const std::string& dumpPath) {
  auto text = base::fs::readFile(minidumpContextPath(dumpPath));
  if (!text) return std::nullopt;
  auto ctx = base::json::fromText<minidumpContext>(*text);
  if (!ctx) return std::nullopt;
  return *ctx;
}

// Zero fields are left out rather than sent as "0", so a tag that is present carries a real value.
minidumpEvent buildMinidumpEvent(const std::string& release, const std::string& environment,
                                 const std::optional<minidumpContext>& context) {
  minidumpEvent ev;
  ev.release = release;
  ev.environment = environment;
  if (context) {
    if (context->place != 0) ev.tags["place"] = std::to_string(context->place);
    if (context->server > 0) ev.tags["server"] = std::to_string(context->server);
    if (context->room > 0) ev.tags["room"] = std::to_string(context->room);
    if (context->live_ms != 0) ev.tags["live_ms"] = std::to_string(context->live_ms);
    if (context->user != 0) ev.user = minidumpUser{std::to_string(context->user)};
  }
  return ev;
}

// The order of the checks matters: an oversized dump is kept even when it is older than the
// cutoff, because size is tested before age. Deleting here happens before any upload and does not
// depend on an endpoint.
base::Result<minidumpCollection> collectMinidumps(const std::string& folder, base::TimePoint now) {
  auto entries = TRY(base::fs::listDir(folder));
  const base::TimePoint cutoff = now - kMaxAge;
  minidumpCollection c;
  for (const auto& e : entries) {
    if (e.isDir || !isMinidumpName(e.name)) continue;
    std::string path = base::winpath::join({folder, e.name});
    auto info = detail::statFile(path);
    if (!info || info->isDir) continue;
    if (info->size == 0) {
      removeMinidump(path);
      c.drops.push_back({e.name, info->size, "пуст", true});
    } else if (info->size > kMinidumpSizeLimit) {
      c.drops.push_back({e.name, info->size, "велик", false});
    } else if (info->modified < cutoff) {
      removeMinidump(path);
      c.drops.push_back({e.name, info->size, "стар", true});
    } else {
      c.files.push_back({path, info->modified, info->size});
    }
  }
  // Newest first, since sendMinidumpsFrom uploads only from the front of the list. The path breaks
  // ties, which keeps the order the same from pass to pass.
  std::sort(c.files.begin(), c.files.end(), [](const minidumpFile& a, const minidumpFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path > b.path;
  });
  return c;
}

// Returns the body and the Content-Type that names its boundary; the two must travel together. The
// line break before each later boundary belongs to the delimiter, so the dump's bytes arrive
// unchanged.
std::pair<std::string, std::string> minidumpForm(const std::string& eventJSON, const std::string& fileName,
                                                 std::string_view dump, const std::string& boundary) {
  std::string body;
  body.reserve(dump.size() + eventJSON.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"sentry\"\r\n\r\n";
  body += eventJSON;
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"" + escapeQuotes(fileName) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(dump);
  body += "\r\n--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

// Takes either a JSON object with an "id" or a bare id as text. An empty result means that the
// upload was not confirmed.
std::string minidumpAcceptedID(std::string_view body) {
  std::string_view b = base::trimSpace(body);
  if (b.empty()) return "";
  if (b.front() == '{') {
    auto reply = base::json::fromText<acceptedReply>(b);
    if (!reply) return "";
    return base::trimmed(reply->id);
  }
  return isEventIDText(b) ? std::string(b) : "";
}

// Success needs both a 2xx status and an event id in the reply, because the caller deletes the
// dump on success.
base::Status postMinidump(net::steadyTime deadline, const std::string& dumpPath, const std::string& endpoint,
                          const std::string& release, const std::string& environment) {
  const minidumpEvent ev = buildMinidumpEvent(release, environment, readMinidumpContext(dumpPath));
  std::string dump = TRY(base::fs::readFile(dumpPath));
  auto [body, contentType] = minidumpForm(compactJSON(ev), base::winpath::base(dumpPath), dump, newBoundary());
  auto response = detail::post(deadline, endpoint, contentType, body);
  // The request address carries the service key: an error that quotes it must not.
  if (!response) return base::Error(redactKey(response.error().message(), endpoint));
  // The reply is read up to a limit and the response closed before any check, so that each return
  // below leaves it closed. The status is judged before a read error, so a refusal is reported as
  // such even if its body broke off.
  auto reply = response->readPrefix(kMinidumpResponseLimit);
  response->close();
  if (response->statusCode() < 200 || response->statusCode() > 299) {
    return base::Error("приёмник дампов ответил " + response->status());
  }
  if (!reply) return base::Error(redactKey(reply.error().message(), endpoint));
  if (minidumpAcceptedID(*reply).empty()) {
    return base::Error("приёмник дампов ответил " + response->status() + ", но события не подтвердил");
  }
  return {};
}

// Uploads up to kMinidumpUploadsPerFolder dumps and leaves the rest for a later pass. With 5
// found, 1 kept for its size and 3 sent, pending is 5 + 1 - 3 = 3.
minidumpOutcome sendMinidumpsFrom(const std::string& endpoint, const std::string& folder, const std::string& release,
                                  const std::string& environment, base::TimePoint now) {
  minidumpOutcome o;
  if (base::isBlank(folder)) return o;
  auto c = collectMinidumps(folder, now);
  if (!c) return o;
  o.drops = c->drops;
  // The conditional picks which counter to raise: removed or kept.
  for (const auto& d : o.drops) (d.removed ? o.removed : o.kept) += 1;
  if (c->files.empty()) return o;
  o.found = static_cast<int>(c->files.size());
  if (endpoint.empty()) {
    o.pending = o.found;
    return o;
  }
  const auto deadline = std::chrono::steady_clock::now() + kFolderDeadline;
  const int uploads = std::min(o.found, kMinidumpUploadsPerFolder);
  for (int i = 0; i < uploads; ++i) {
    const std::string& path = c->files[i].path;
    // The first failure ends the folder's pass; this dump and those after it stay on disk.
    if (auto s = postMinidump(deadline, path, endpoint, release, environment); !s) {
      o.error = s.error().message();
      break;
    }
    removeMinidump(path);
    o.sent += 1;
  }
  // Dumps kept for their size stay in the folder too.
  o.pending = o.found + o.kept - o.sent;
  return o;
}

// A folder with no dumps and no drops leaves no line. An error goes to the journal and also out as
// a launcher event.
void recordMinidumpReport(const launcherEnv& env, const minidumpOutcome& o) {
  for (const auto& d : o.drops) {
    journalf("warn", "минидамп {} {}: {}, {} Б", d.name, d.removed ? "удалён" : "оставлен", d.reason, d.size);
  }
  if (!o.error.empty()) {
    journalf("error", "минидампы: найдено {}, отправлено {}, осталось {}, отказ: {}", o.found, o.sent, o.pending, o.error);
    newLauncherReporter(env).report(kTitleMinidumps, base::Error(o.error));
  } else if (o.found > 0 || !o.drops.empty()) {
    journalf("info", "минидампы: найдено {}, отправлено {}, удалено {}, оставлено {}, осталось {}", o.found, o.sent,
             o.removed, o.kept, o.pending);
  }
}

void sendMinidumps(base::TimePoint now, const launcherEnv& env) {
  // The throttle is passed before the work starts, so a pass that fails uses up its turn as well.
  if (!detail::passThrottle(detail::minidumpThrottle, now)) return;
  // Done before the folders are handled, since journalLine drops lines while no path is set. If no
  // path comes back, the journal keeps its earlier setting.
  if (auto path = launcherLogPath(env); path && !path->empty()) openJournal(*path);
  const std::string endpoint = minidumpEndpoint(env.sentryMinidumpDSN);
  const std::string release = model::installedVersionForRequest(env);
  // A folder whose path cannot be found is skipped without stopping the other. Each has its own
  // upload limit and deadline.
  for (auto dir : {minidumpsDir(env), legacyMinidumpsDir(env)}) {
    if (!dir || dir->empty()) continue;
    recordMinidumpReport(env, sendMinidumpsFrom(endpoint, *dir, release, env.environment, now));
  }
}

void sendMinidumpsAtStart(const launcherEnv& env) { sendMinidumps(base::now(), env); }
void sendMinidumpsIfDue(const launcherEnv& env) { sendMinidumps(base::now(), env); }

}  // namespace diagnostics

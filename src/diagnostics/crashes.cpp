/*
 * Sends the game client's crash texts and deletes the ones that were accepted. A throttled call
 * walks the distinct crash folders; for each, the files are collected newest first, packed into
 * JSON batches, posted one after another, and the outcome is written to the state file. A file is
 * deleted only after the batch that holds it was accepted, so whatever fails stays on disk for a
 * later attempt.
 */
#include <algorithm>
#include <chrono>

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "model/env.h"
#include "model/installid.h"
#include "model/manifest.h"
#include "model/state.h"
#include "model/state_crashes.h"
#include "net/url.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/internal.h"

namespace diagnostics {

namespace {

// One budget for all batches of a folder, not for each request; it starts before the files are
// read, so reading and packing use it up too.
constexpr auto kFolderDeadline = std::chrono::seconds(8);

// Windows-1251, bytes 0x80..0xBF (0xC0..0xFF are U+0410..U+044F); 0x98 is undefined there.
constexpr char16_t kCP1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0xFFFD, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

// The decoder answers U+FFFD for malformed input, but a text may also hold a real U+FFFD. Only the
// three-byte form EF BF BD is accepted as real; an empty text is valid.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t r = base::decodeRune(s, i, &n);
    if (r == 0xFFFD && !(n == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0)) return false;
    i += n;
  }
  return true;
}

}  // namespace

base::Result<std::string> crashDumpsDir(const launcherEnv& env) {
  std::string dir = TRY(clientDataDir(env));
  return base::winpath::join({dir, "core.tmp"});
}

base::Result<std::string> legacyCrashDumpsDir() {
  std::string dir = TRY(legacyClientDataDir());
  return base::winpath::join({dir, "core.tmp"});
}

std::vector<std::string> crashDumpsDirs(const launcherEnv& env) {
  std::vector<std::string> out;
  // Both lookups return the same folder when the registry value is set, so duplicates are dropped;
  // otherwise that folder would be processed twice in one pass.
  for (auto dir : {crashDumpsDir(env), legacyCrashDumpsDir()}) {
    if (!dir || dir->empty()) continue;
    if (std::find(out.begin(), out.end(), *dir) == out.end()) out.push_back(*dir);
  }
  return out;
}

bool isCrashDumpName(std::string_view name) {
  std::string lower = base::asciiLower(name);
  // Six characters is the shortest match, so "CD.TMP" passes, as does "cd12.tmp".
  return lower.size() > 5 && base::startsWith(lower, "cd") && base::endsWith(lower, ".tmp");
}

base::Result<crashCollection> collectCrashDumps(const std::string& folder) {
  auto entries = TRY(base::fs::listDir(folder));
  crashCollection c;
  for (const auto& e : entries) {
    if (e.isDir || !isCrashDumpName(e.name)) continue;
    std::string path = base::winpath::join({folder, e.name});
    auto info = detail::statFile(path);
    if (!info || info->isDir) continue;
    // A file of exactly 65,536 bytes is still taken. Skipped files are counted but stay in the
    // folder.
    if (info->size == 0 || info->size > kCrashFileLimit) {
      c.skipped += 1;
      continue;
    }
    c.files.push_back({path, info->modified, info->size});
  }
  // The order decides which files get sent, because the caller takes only the front of the list.
  // Equal times fall back to the path, which keeps the order the same from run to run.
  std::sort(c.files.begin(), c.files.end(), [](const crashDumpFile& a, const crashDumpFile& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path > b.path;
  });
  return c;
}

std::string crashDumpText(std::string_view bytes) {
  if (validUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b < 0xC0) {
      // Byte 0xA8 reads index 40, which is U+0401.
      base::appendRune(out, kCP1251High[b - 0x80]);
    } else {
      // Byte 0xE0 becomes 0x0410 + 0x20, which is U+0430.
      base::appendRune(out, 0x0410 + (b - 0xC0));
    }
  }
  return out;
}

// Packs the files in the given order under two limits, body size and dump count. `open` holds the
// request being filled and `batch` the files and body already accepted for it; both must list the
// same dumps, or a file could be deleted without having been sent.
std::vector<crashBatch> crashBatches(const std::vector<crashDumpFile>& selected, const std::string& installID,
                                     const std::string& channel, const std::string& clientVersion,
                                     const std::string& launcherVersion) {
  std::vector<crashBatch> batches;
  crashReportRequest open;
  open.install_id = installID;
  open.channel = channel;
  open.client_version = clientVersion;
  open.launcher_version = launcherVersion;
  open.dumps.markSet();
  crashBatch batch;
  auto closeBatch = [&] {
    if (batch.files.empty()) return;
    batches.push_back(std::move(batch));
    batch = {};
    open.dumps = std::vector<crashDump>{};
  };
  for (const auto& f : selected) {
    auto bytes = base::fs::readFile(f.path);
    // An unreadable file joins no batch, so it is neither sent nor deleted.
    if (!bytes) continue;
    crashDump dump{base::formatRFC3339(f.modified), crashDumpText(*bytes)};
    open.dumps.push_back(dump);
    // The size is measured on the finished JSON, because escaping and the conversion to UTF-8 can
    // make a text longer than its file.
    std::string body = compactJSON(open);
    // If a second dump lifts the body from 200,000 to 300,000 bytes, it is taken out again, the
    // batch closes with its earlier body, and the dump is measured anew as the first of the next
    // batch.
    if (body.size() > kCrashBodyLimit && !batch.files.empty()) {
      open.dumps.pop_back();
      closeBatch();
      open.dumps.push_back(dump);
      body = compactJSON(open);
    }
    if (body.size() > kCrashBodyLimit) {
      // Too large even alone: it stays in the folder, never sent.
      open.dumps.pop_back();
      continue;
    }
    batch.files.push_back(f);
    batch.body = std::move(body);
    if (static_cast<int>(batch.files.size()) == kCrashDumpsPerRequest) closeBatch();
  }
  closeBatch();
  return batches;
}

base::Status postCrashBatch(net::steadyTime deadline, const std::string& endpoint, const std::string& body) {
  auto response = TRY(detail::post(deadline, endpoint, "application/json", body));
  // The body is read to its end before the status is looked at, so a response that breaks off
  // counts as a failure even with status 200.
  TRY(detail::drain(response));
  response.close();
  if (response.statusCode() < 200 || response.statusCode() > 299) {
    return base::Error("служба отчётов ответила " + response.status());
  }
  return {};
}

crashSendOutcome crashSendRun(const std::string& folder, const launcherEnv& env) {
  crashSendOutcome o;
  auto collected = collectCrashDumps(folder);
  if (collected) o.skipped = collected->skipped;
  // An unlistable folder gives the same "none" as an empty one.
  if (!collected || collected->files.empty()) {
    o.result = "none";
    return o;
  }
  const auto& files = collected->files;
  o.found = static_cast<int>(files.size());
  o.selected = std::min(o.found, kCrashFilesPerFolder);
  o.pending = o.found - o.selected;
  const std::string endpoint = net::clientAPIURL(env.manifestURL, "crashes");
  if (endpoint.empty()) {
    o.pending = o.found;
    o.result = "no_endpoint";
    return o;
  }
  const std::string installID = model::anonymousInstallID(env);
  if (installID.empty()) {
    o.pending = o.found;
    o.result = "no_install_id";
    return o;
  }
  const std::string clientVersion = model::installedVersionForRequest(env);
  const auto deadline = std::chrono::steady_clock::now() + kFolderDeadline;
  std::vector<crashDumpFile> selected(files.begin(), files.begin() + o.selected);
  for (const auto& batch : crashBatches(selected, installID, env.channel, clientVersion, env.launcherVersion)) {
    // The first failed post ends the folder's run, leaving later batches unsent; files of earlier
    // batches are already gone by then.
    if (auto s = postCrashBatch(deadline, endpoint, batch.body); !s) {
      o.error = s.error().message();
      break;
    }
    for (const auto& f : batch.files) {
      // Counts only files that were really removed.
      if (base::fs::removeFile(f.path)) o.deleted += 1;
    }
  }
  o.pending = o.found - o.deleted;
  // With 45 files found and 40 deleted, 5 stay pending and the result is "partial"; "sent" needs
  // every found file gone.
  o.result = o.deleted == 0 ? "failed" : o.pending < 1 ? "sent" : "partial";
  return o;
}

void noteCrashSendOutcome(const crashSendOutcome& o, base::TimePoint now, const launcherEnv& env) {
  // A folder without usable files leaves the previous record untouched.
  if (o.found <= 0) return;
  auto st = model::ensureState(env);
  if (!st) return;
  model::crashesState& c = *st->state.crashes;
  c.last_attempt_at = base::formatRFC3339(now);
  c.last_result = o.result;
  c.last_error = o.error;
  c.last_sent = o.deleted;
  c.pending = o.pending;
  c.skipped = o.skipped;
  // The time of the last success and the running total move only when something was deleted; the
  // fields above describe the latest attempt, whatever its result.
  if (o.deleted > 0) {
    c.last_sent_at = c.last_attempt_at;
    c.total_sent += o.deleted;
  }
  (void)model::saveState(env.rootDir, st->state);
}

crashSendOutcome sendCrashReportsFrom(const std::string& folder, base::TimePoint now, const launcherEnv& env) {
  crashSendOutcome o = crashSendRun(folder, env);
  noteCrashSendOutcome(o, now, env);
  return o;
}

void sendCrashReports(base::TimePoint now, const launcherEnv& env) {
  // The stamp is taken before any work, so a failed attempt also uses up the waiting time. One
  // pass covers all the folders.
  if (!detail::passThrottle(detail::crashThrottle, now)) return;
  for (const auto& folder : crashDumpsDirs(env)) (void)sendCrashReportsFrom(folder, now, env);
}

// Both entry points share one throttle, so a due call soon after the start does nothing.
void sendCrashReportsAtStart(const launcherEnv& env) { sendCrashReports(base::now(), env); }
void sendCrashReportsIfDue(const launcherEnv& env) { sendCrashReports(base::now(), env); }

}  // namespace diagnostics

#include "content/verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <stop_token>
#include <unordered_map>

#include "base/console.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"
#include "content/repair.h"
#include "archive/archive.h"
#include "model/env.h"
#include "model/installgate.h"
#include "model/manifest.h"
#include "delivery/plan.h"
#include "content/registration.h"
#include "model/state.h"
#include "model/store.h"
#include "model/telemetry.h"
#include "model/run.h"
#include "model/version.h"
#include "model/state_install.h"
#include "model/state_modules.h"
#include "model/state_telemetry.h"
#include "model/state_verify.h"
#include "i18n/catalog.h"

namespace content {

namespace {

using steady = std::chrono::steady_clock;

int64_t millisSince(steady::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}


// True when the relative path is plainly harmless: ASCII letters, digits, '_', '-' and '.', separated
// by single '/' or '\\', no component that is empty, ends in a dot or names a device. Such a path
// needs none of safeJoin's cleaning; every other path goes through safeJoin itself.
bool plainRelativePath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    const char c = i < path.size() ? path[i] : '/';
    if (c == '/' || c == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (part.empty() || part.back() == '.') return false;
      if (base::winpath::isDeviceName(part)) return false;
      start = i + 1;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The directories of the install roots of one version, resolved once per root name, and the paths of
// entries under them.
class rootDirs {
 public:
  rootDirs(const std::string& root, const std::string& version) : root_(root), version_(version) {}
  // The entry's file, or none when its root is not supported or safeJoin refuses its path.
  std::optional<std::string> file(const std::string& rootName, const std::string& path) {
    const dirInfo* d = dir(rootName);
    if (d == nullptr) return std::nullopt;
    if (plainRelativePath(path)) {
      std::string p = d->prefix;
      p.reserve(p.size() + path.size());
      for (char c : path) p.push_back(c == '/' ? '\\' : c);
      return p;
    }
    auto p = archive::safeJoin(d->dir, path);
    if (!p) return std::nullopt;
    return std::move(*p);
  }

 private:
  struct dirInfo {
    std::string dir;
    std::string prefix;  // what safeJoin puts before a plain relative path
  };
  const dirInfo* dir(const std::string& name) {
    auto it = dirs_.find(name);
    if (it == dirs_.end()) {
      std::optional<dirInfo> info;
      if (auto d = archive::resolveInstallRootPath(root_, version_, name)) {
        if (auto probe = archive::safeJoin(*d, "x")) info = dirInfo{*d, probe->substr(0, probe->size() - 1)};
      }
      it = dirs_.emplace(name, std::move(info)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  const std::string& root_;
  const std::string& version_;
  std::unordered_map<std::string, std::optional<dirInfo>> dirs_;
};

// isUserDataPath, answered without splitting the path when an ASCII path contains none of the names.
bool userData(const std::string& path) {
  bool ascii = true;
  std::string lower;
  lower.reserve(path.size());
  for (unsigned char c : path) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  if (ascii) {
    bool mentioned = false;
    for (const std::string& name : model::userDataNames()) mentioned = mentioned || lower.find(name) != std::string::npos;
    if (!mentioned && lower.find("profiles") == std::string::npos) return false;
  }
  return model::isUserDataPath(path);
}

// The SHA-256 of a file through one buffer that the whole pass shares (a fresh 1 MiB buffer per
// file costs more than hashing a small file).
class fileHasher {
 public:
  base::Result<std::string> hash(const std::string& path) {
    auto f = TRY(base::fs::File::openRead(path));
    base::Sha256 h;
    for (;;) {
      size_t n = TRY(f.read(buf_.get(), kChunk));
      if (n == 0) break;
      h.update(buf_.get(), n);
    }
    return h.hexDigest();
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf_{new char[kChunk]};
};

verifyFinding findingOf(const model::installedFileEntry& e, const char* problem, std::string detail) {
  return verifyFinding{e.path, e.root, e.package_id, e.module_id, problem, std::move(detail)};
}

// The path of an entry on disk, or none when the entry is user data, its root is unknown or its path
// is refused.
std::optional<std::string> entryFile(rootDirs& dirs, const model::installedFileEntry& e) {
  if (userData(e.path)) return std::nullopt;
  return dirs.file(e.root, e.path);
}

// The size of a file as one metadata query sees it (links followed); none when the query fails.
std::optional<uint64_t> statSize(const std::string& path) {
  auto info = base::fs::stat(path);
  if (!info) return std::nullopt;
  return info->size;
}

// The metadata findings shared by both passes, from the file's size (none: its metadata could not be
// read); none when the file exists with a fitting size.
std::optional<verifyFinding> metadataFinding(const model::installedFileEntry& e, std::optional<uint64_t> size) {
  if (!size) return findingOf(e, kProblemMissing, "файла нет на диске");
  if (e.size > 0 && *size != static_cast<uint64_t>(e.size)) {
    return findingOf(e, kProblemSize, fmt::format("размер {}, а должен быть {}", *size, e.size));
  }
  return std::nullopt;
}

// Hashes text keys so that a map of them is searched with a view, without a copy.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The file sizes of the fast pass: a directory that holds several of the files is read with one
// listing instead of one query per file (on Windows a listing returns many entries per call). The
// listing answers only for a plain file whose name it shows exactly as the entry spells it; anything
// else is asked of the file itself, so the answers are those of one query per file: a name cased
// otherwise or a short name (the query's lookup decides which file it means), a missing file, a
// directory or link under the name, a name the listing cannot spell (invalid UTF-16).
class sizeSource {
 public:
  explicit sizeSource(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      auto cut = split(p);
      if (!cut) continue;
      std::string_view dir = std::string_view(p).substr(0, *cut);
      auto it = dirs_.find(dir);
      if (it == dirs_.end()) it = dirs_.emplace(std::string(dir), dirListing{}).first;
      ++it->second.wanted;
    }
  }

  std::optional<uint64_t> size(const std::string& path) {
    auto cut = split(path);
    if (!cut) return statSize(path);
    auto it = dirs_.find(std::string_view(path).substr(0, *cut));
    if (it == dirs_.end() || it->second.wanted < kListFrom) return statSize(path);
    dirListing& d = it->second;
    if (!d.read) list(it->first, d);
    auto found = d.files.find(std::string_view(path).substr(*cut + 1));
    if (found == d.files.end() || !found->second) return statSize(path);
    return *found->second;
  }

 private:
  // Fewer files than this in a directory are cheaper to query one by one.
  static constexpr size_t kListFrom = 4;
  // A listing stops after this many entries per wanted file (and kListExtra more): a directory full of
  // other files must not cost more than the queries it saves. Names not reached are queried.
  static constexpr size_t kListPerFile = 4;
  static constexpr size_t kListExtra = 256;
  // What a name that is not valid UTF-16 reads as: another name may read alike.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

  struct dirListing {
    size_t wanted = 0;
    bool read = false;
    // Name -> size of the plain file under it; none when the listing cannot answer for the name.
    std::unordered_map<std::string, std::optional<uint64_t>, textHash, std::equal_to<>> files;
  };

  static std::optional<size_t> split(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0 || cut + 1 == path.size()) return std::nullopt;
    return cut;
  }

  static void list(const std::string& dir, dirListing& d) {
    d.read = true;
    size_t budget = d.wanted * kListPerFile + kListExtra;
    // A listing that fails leaves every name to its own query.
    (void)base::fs::visitDir(dir, [&](const base::fs::DirEntry& e) {
      std::optional<uint64_t> size;
      if (!e.isDir && !e.isReparsePoint && e.name.find(kReplacement) == std::string::npos) size = e.size;
      auto [at, added] = d.files.emplace(e.name, size);
      if (!added) at->second.reset();  // two names that read alike
      return --budget > 0;
    });
  }

  std::unordered_map<std::string, dirListing, textHash, std::equal_to<>> dirs_;
};

struct runOutcome {
  verifyReport report;
  std::optional<base::Error> stateError;  // the state could not be loaded
};

// The fast pass: each entry's existence and size; none when stopped before its end.
std::optional<fastPassResult> fastPass(const std::string& root, const std::string& version,
                                       const std::vector<model::installedFileEntry>& entries, std::stop_token stop) {
  fastPassResult out;
  rootDirs dirs(root, version);
  std::vector<const model::installedFileEntry*> examined;
  std::vector<std::string> paths;
  for (const auto& e : entries) {
    auto path = entryFile(dirs, e);
    if (!path) continue;
    examined.push_back(&e);
    paths.push_back(std::move(*path));
  }
  out.examined = examined.size();
  sizeSource sizes(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (stop.stop_requested()) return std::nullopt;
    if (auto f = metadataFinding(*examined[i], sizes.size(paths[i]))) out.findings.push_back(std::move(*f));
  }
  return out;
}

// The pass made ahead, when it stands for this run's fast pass over the version.
const fastPassAhead::outcome* cleanPassAhead(fastPassAhead* ahead, const std::string& root, const std::string& version) {
  if (ahead == nullptr) return nullptr;
  const auto& pass = ahead->wait();
  if (!pass || !pass->clean || pass->version != version) return nullptr;
  // The inventory was written anew since (a module or language install): the pass saw another list.
  if (inventoryStampOf(root, version) != pass->inventory) return nullptr;
  return &*pass;
}

// The exact pass over every package of the version, whatever the fast pass finds; the inventory's
// packages in order.
std::vector<verifyFinding> everyPackage(const std::vector<model::installedFileEntry>& entries) {
  std::vector<verifyFinding> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (!seen.insert(e.package_id).second) continue;
    verifyFinding f;
    f.package_id = e.package_id;
    out.push_back(std::move(f));
  }
  return out;
}

// Records the report; an exact check that left no file broken also takes the version off the list of
// versions written in an earlier run of Windows.
void recordOutcome(const model::launcherEnv& env, const verifyReport& report, Depth depth) {
  noteVerifyOutcome(env, report);
  const bool whole = report.result == kVerifyOK || report.result == kVerifyRepaired;
  if (depth != Depth::exact || !whole) return;
  auto loaded = model::ensureState(env);
  if (!loaded || loaded->state.verify->unsettled_versions.empty()) return;
  model::settleVersion(*loaded->state.verify, report.version);
  (void)model::saveState(env.rootDir, loaded->state);
}

runOutcome runVerification(Repair repair, verifyProgress* progress, const model::launcherEnv& env,
                           const model::updateRun& run, fastPassAhead* ahead = nullptr, Depth depth = Depth::asNeeded) {
  const steady::time_point start = steady::now();
  int64_t passedAhead = 0;  // the fast pass made ahead belongs to the run's time
  runOutcome out;
  verifyReport& report = out.report;
  auto finish = [&](const char* result, bool record) {
    report.result = result;
    if (record) {
      report.total_ms = passedAhead + millisSince(start);
      recordOutcome(env, report, depth);
    }
    announceVerifyOutcome(progress, report);
    return out;
  };

  auto loaded = model::ensureState(env);
  if (!loaded) {
    out.stateError = loaded.error();
    return finish(kVerifyNoInstall, false);
  }
  report.state_path = loaded->path;
  const model::launcherState& state = loaded->state;
  const std::string version = base::trimmed(state.install->active_version);
  if (version.empty()) return finish(kVerifyNoInstall, false);

  report.version = version;
  if (progress != nullptr) progress->SetStatus(i18n::T("step.verify"), {});
  // Written during an earlier run of Windows, and not hashed since: a power cut may have left files of
  // their full size that hold zeros, which only their digests tell.
  if (model::unsettledSinceRestart(*state.verify, version)) depth = Depth::exact;

  const fastPassAhead::outcome* pass = depth == Depth::exact ? nullptr : cleanPassAhead(ahead, env.rootDir, version);
  if (pass != nullptr) {
    report.fast_ms = passedAhead = pass->fastMs;
    report.checked_files = pass->examined;
    return finish(kVerifyOK, true);
  }

  installReferenceResult ref = installReference(version, env, state);
  if (!ref.uncovered.empty()) report.uncovered_packages = ref.uncovered;
  if (!ref.ok) return finish(kVerifyNoReference, true);

  const steady::time_point fastStart = steady::now();
  fastPassResult fast = verifyInstallFast(env.rootDir, version, ref.entries);
  report.fast_ms = millisSince(fastStart);
  report.checked_files = fast.examined;
  if (fast.findings.empty() && depth != Depth::exact) return finish(kVerifyOK, true);

  exactPassResult exact = verifyInstallExact(env.rootDir, version, ref.entries,
                                             depth == Depth::exact ? everyPackage(ref.entries) : fast.findings);
  report.hashed_files = exact.hashed;
  if (exact.findings.empty()) return finish(kVerifyOK, true);
  report.broken = exact.findings;
  if (repair == Repair::no) return finish(kVerifyDiverged, true);

  repairOutcome fixed = repairInstall(version, exact.findings, progress, env, state, run);
  if (!fixed.repaired.empty()) report.repaired = fixed.repaired;
  if (!fixed.unrepaired.empty()) report.unrepaired = fixed.unrepaired;
  report.network_trouble = fixed.networkTrouble;
  if (fixed.error) report.repair_error = fixed.error->message();
  return finish(fixed.unrepaired.empty() ? kVerifyRepaired : kVerifyUnrepaired, true);
}

}  // namespace

// --- the steps of a run -----------------------------------------------------------------------------

rebuiltInventory rebuildInstalledFilesFromPackages(const std::string& version, const model::launcherEnv& env,
                                                   const model::launcherState& state) {
  rebuiltInventory out;
  auto dir = archive::resolveInstallRootPath(env.rootDir, version, "version");
  if (!dir) return out;
  auto manifest = model::readManifestJSON(base::winpath::join({*dir, "manifest.json"}));
  if (!manifest) return out;

  for (const auto& p : manifest->packages) {
    if (!model::sameVersion(p.version, version)) continue;
    auto installed = state.modules->installed.find(p.module_id);
    if (installed == state.modules->installed.end() || !model::sameVersion(installed->second, version)) continue;
    // The description inside an archive is trusted only when the archive is the one the verified
    // manifest signs: any other file in its place could describe anything.
    bool usable = delivery::usablePackageDigest(p.sha256);
    std::optional<archive::packageMetadata> metadata;
    if (usable) {
      auto path = model::packageStoragePath(p.sha256, p.filename, env);
      auto whole = path ? delivery::verifyPackageFile(*path, p.size, p.sha256) : base::Result<bool>(path.error());
      if (whole && *whole) {
        if (auto m = archive::extractPackageMetadata(*path)) metadata = std::move(*m);
      }
    }
    if (!metadata) {
      out.uncovered.push_back(p.package_id);
      continue;
    }
    auto entries = model::installedFilesFromPackage(p.package_id, p.module_id, *metadata);
    out.entries.insert(out.entries.end(), std::make_move_iterator(entries.begin()),
                       std::make_move_iterator(entries.end()));
  }
  std::sort(out.uncovered.begin(), out.uncovered.end());
  model::sortInstalledFiles(out.entries);
  return out;
}

installReferenceResult installReference(const std::string& version, const model::launcherEnv& env,
                                        const model::launcherState& state) {
  installReferenceResult out;
  if (auto file = model::readInstalledFiles(env.rootDir, version)) {
    out.entries = std::move(file->files);
    out.ok = true;
    return out;
  }
  rebuiltInventory rebuilt = rebuildInstalledFilesFromPackages(version, env, state);
  out.uncovered = std::move(rebuilt.uncovered);
  if (rebuilt.entries.empty()) return out;
  // A rebuilt inventory that cannot be written still serves this run.
  (void)model::writeInstalledFiles(env.rootDir, version, model::kSourcePackages, rebuilt.entries);
  out.entries = std::move(rebuilt.entries);
  out.ok = true;
  return out;
}

fastPassResult verifyInstallFast(const std::string& root, const std::string& version,
                                 const std::vector<model::installedFileEntry>& entries) {
  return *fastPass(root, version, entries, {});
}

exactPassResult verifyInstallExact(const std::string& root, const std::string& version,
                                   const std::vector<model::installedFileEntry>& entries,
                                   const std::vector<verifyFinding>& fastFindings) {
  exactPassResult out;
  std::set<std::string> affected;
  for (const auto& f : fastFindings) affected.insert(f.package_id);
  rootDirs dirs(root, version);
  fileHasher hasher;
  for (const auto& e : entries) {
    if (!affected.contains(e.package_id)) continue;
    auto path = entryFile(dirs, e);
    if (!path) continue;
    if (auto f = metadataFinding(e, statSize(*path))) {
      out.findings.push_back(std::move(*f));
      continue;
    }
    if (e.sha256.empty()) continue;
    ++out.hashed;
    auto digest = hasher.hash(*path);
    if (!digest) {
      out.findings.push_back(findingOf(e, kProblemHash, "файл не читается: " + digest.error().message()));
    } else if (!base::equalFoldASCII(*digest, base::trimSpace(e.sha256))) {
      out.findings.push_back(findingOf(e, kProblemHash, "содержимое не совпадает с выпуском"));
    }
  }
  return out;
}

// --- outcome ----------------------------------------------------------------------------------------

std::string verifyNotice(const verifyReport& report) {
  auto count = [](size_t n) { return i18n::Args{{"count", i18n::arg(static_cast<int64_t>(n))}}; };
  if (report.result == kVerifyDiverged) return i18n::T("notice.verify.diverged", count(report.broken.size()));
  if (report.result == kVerifyRepaired) return i18n::T("notice.verify.repaired", count(report.repaired.size()));
  if (report.result == kVerifyUnrepaired) {
    if (report.network_trouble) return i18n::T("notice.verify.unrepairedNet", count(report.unrepaired.size()));
    if (report.repair_error.empty()) return i18n::T("notice.verify.unrepaired", count(report.unrepaired.size()));
    return i18n::T("notice.verify.unrepairedReason", count(report.unrepaired.size()),
                   i18n::Args{{"error", report.repair_error}});
  }
  return "";
}

std::string announceRestoredAfterFailedStart(verifyProgress* progress, const verifyReport& report) {
  std::string notice = i18n::T("notice.launch.restored",
                               i18n::Args{{"count", i18n::arg(static_cast<int64_t>(report.repaired.size()))}});
  if (progress != nullptr) progress->SetStatus(i18n::T("step.verify.done"), {notice});
  return notice;
}

void announceVerifyOutcome(verifyProgress* progress, const verifyReport& report) {
  if (progress == nullptr) return;
  std::string notice = verifyNotice(report);
  if (!notice.empty()) {
    progress->SetStatus(i18n::T("step.verify.done"), {notice});
  } else if (report.result != kVerifyNoInstall && report.result != kVerifyNoReference) {
    progress->SetStatus(i18n::T("step.verify.ok"), {});
  }
}

std::vector<model::verifyFileRecord> mergeVerifyRecords(const std::vector<model::verifyFileRecord>& records,
                                                           const std::string& now, const verifyReport& report) {
  std::vector<model::verifyFileRecord> out = records;
  std::map<std::string, size_t> byKey;
  for (size_t i = 0; i < out.size(); ++i) byKey.emplace(model::installedFileKey(out[i].root, out[i].path), i);

  for (const auto& f : report.broken) {
    auto [it, added] = byKey.emplace(f.key(), out.size());
    if (added) {
      model::verifyFileRecord r;
      r.path = f.path;
      r.root = f.root;
      r.package_id = f.package_id;
      r.module_id = f.module_id;
      r.first_failed_at = now;
      out.push_back(std::move(r));
    }
    model::verifyFileRecord& r = out[it->second];
    r.problem = f.problem;
    r.version = report.version;
    r.last_failed_at = now;
    r.failures += 1;
    if (r.first_failed_at.empty()) r.first_failed_at = now;
  }

  // One repair per record and run, however often its path is listed.
  std::set<size_t> repairedRecords;
  std::set<std::string> repairedPaths(report.repaired.begin(), report.repaired.end());
  for (const auto& f : report.broken) {
    if (repairedPaths.contains(f.path)) repairedRecords.insert(byKey.at(f.key()));
  }
  for (size_t i : repairedRecords) {
    out[i].last_repaired_at = now;
    out[i].repairs += 1;
  }

  std::stable_sort(out.begin(), out.end(), [](const model::verifyFileRecord& a, const model::verifyFileRecord& b) {
    if (a.last_failed_at != b.last_failed_at) return a.last_failed_at > b.last_failed_at;
    return a.path < b.path;
  });
  if (out.size() > kVerifyHistoryLimit) out.resize(kVerifyHistoryLimit);
  return out;
}

void noteVerifyOutcome(const model::launcherEnv& env, const verifyReport& report) {
  auto loaded = model::ensureState(env);
  if (!loaded) return;
  model::launcherState& state = loaded->state;
  const base::TimePoint now = base::now();
  const std::string stamp = base::formatRFC3339(now);

  model::verifyState& v = *state.verify;
  v.last_check_at = stamp;
  v.last_check_version = report.version;
  v.last_check_result = report.result;
  if (!report.repaired.empty() || !report.unrepaired.empty()) v.last_repair_at = stamp;
  v.checked_files = report.checked_files;
  v.hashed_files = report.hashed_files;
  v.fast_ms = report.fast_ms;
  v.total_ms = report.total_ms;
  if (report.uncovered_packages.empty()) {
    v.uncovered_packages.reset();
  } else {
    v.uncovered_packages = std::vector<std::string>(report.uncovered_packages);
  }
  v.files = mergeVerifyRecords(v.files, stamp, report);

  model::noteTelemetryVerify(*state.telemetry, now, report.result, !report.broken.empty(), report.repaired);
  (void)model::saveState(env.rootDir, state);
}

std::string verifyStateSummary(const model::launcherState& state) {
  const model::verifyState& v = *state.verify;
  if (v.last_check_at.empty()) return "";
  return fmt::format("проверка установки {}: {} (файлов {}, посчитано {})", v.last_check_at, v.last_check_result,
                     v.checked_files, v.hashed_files);
}

// --- entry points -----------------------------------------------------------------------------------

verifyReport verifyAndRepairInstall(Repair repair, verifyProgress* progress, const model::launcherEnv& env) {
  // A verification of its own (the client asked for it): its downloads are a run of their own.
  const model::updateRun own;
  return runVerification(repair, progress, env, own).report;
}

std::optional<fastPassAhead::inventoryStamp> inventoryStampOf(const std::string& root, const std::string& version) {
  const std::string path = model::installedFilesPath(root, version);
  auto identity = base::fs::identity(path);
  auto info = base::fs::stat(path);
  if (!identity || !info) return std::nullopt;
  return fastPassAhead::inventoryStamp{*identity, info->size, info->modifiedUnix};
}

fastPassAhead::fastPassAhead(const model::launcherEnv& env)
    : task_([this, env](std::stop_token stop) {
        // Read as the file lies: this task writes nothing, not even a state that is missing.
        auto state = model::readStandState(env.rootDir);
        if (!state || !state->has_value()) return;
        const std::string version = base::trimmed((*state)->install->active_version);
        if (version.empty()) return;
        // Stamped before the read: a file written in between shows up as another stamp later.
        auto stamp = inventoryStampOf(env.rootDir, version);
        auto file = model::readInstalledFiles(env.rootDir, version);
        if (!stamp || !file || stop.stop_requested()) return;
        const steady::time_point start = steady::now();
        auto fast = fastPass(env.rootDir, version, file->files, stop);
        if (!fast) return;
        result_ = outcome{version, *stamp, fast->examined, millisSince(start), fast->findings.empty()};
      }) {}

fastPassAhead::~fastPassAhead() {
  task_.request_stop();
  if (task_.joinable()) task_.join();
}

const std::optional<fastPassAhead::outcome>& fastPassAhead::wait() {
  if (task_.joinable()) task_.join();
  return result_;
}

namespace {

// The check's report becomes the run's latest; a repair that could not reach the server is a network
// failure of the run.
std::shared_ptr<const verifyReport> keepReport(model::updateRun& run, verifyReport report) {
  if (report.network_trouble) run.setNetworkFailureSeen(true);
  auto kept = std::make_shared<const verifyReport>(std::move(report));
  run.setLastVerifyReport(kept);
  return kept;
}

}  // namespace

void verifyInstallStep(verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run,
                       fastPassAhead* ahead) {
  keepReport(run, runVerification(Repair::yes, progress, env, run, ahead).report);
  // The client reads the version's list of games too: one that a power cut left garbled is written anew.
  if (auto loaded = model::ensureState(env)) rebuildGarbledGamesList(env, loaded->state);
}

std::optional<verifyReport> verifyExactHoldingGate(verifyProgress* progress, const model::launcherEnv& env,
                                                   model::updateRun& run) {
  model::installLease lease = model::tryHoldInstallGate();
  if (!lease) return std::nullopt;
  return *keepReport(run, runVerification(Repair::yes, progress, env, run, nullptr, Depth::exact).report);
}

bool verifyInstallHoldingGate(verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run) {
  model::installLease lease = model::tryHoldInstallGate();
  if (!lease) return false;
  verifyInstallStep(progress, env, run);
  return true;
}

void verifyInstallAtStart(verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run) {
  if (auto loaded = model::ensureState(env)) content::repairRegistrationIfLost(env, loaded->state);
  (void)verifyInstallHoldingGate(progress, env, run);
}

void verifyBeforeLaunch(verifyProgress* progress, const model::launcherEnv& env, model::updateRun& run) {
  (void)verifyInstallHoldingGate(progress, env, run);
}

std::string lastVerifyNotice(const model::updateRun& run) {
  auto report = run.lastVerifyReport();
  return report ? verifyNotice(*report) : std::string();
}

bool lastVerifyUnrepaired(const model::updateRun& run) {
  auto report = run.lastVerifyReport();
  return report && report->result == kVerifyUnrepaired;
}

base::Status runVerifyInstall(Repair repair, const model::launcherEnv& env) {
  const model::updateRun own;
  runOutcome run = runVerification(repair, nullptr, env, own);
  // A state that cannot be read is a failure, not "nothing installed".
  if (run.stateError) return *run.stateError;
  TRY(base::writeJSON(run.report));
  if (repair == Repair::yes && run.report.result == kVerifyUnrepaired) return base::Error(verifyNotice(run.report));
  return {};
}

}  // namespace content

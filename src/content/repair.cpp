#include "content/repair.h"

#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "delivery/cache.h"
#include "model/env.h"
#include "model/inventory.h"
#include "content/moduleinstall.h"
#include "delivery/download.h"
#include "model/errors.h"
#include "model/failures.h"
#include "model/run.h"
#include "delivery/plan.h"
#include "model/state.h"
#include "model/store.h"
#include "model/version.h"
#include "model/args.h"
#include "model/state_downloads.h"
#include "i18n/catalog.h"

namespace content {

namespace {

// A path as a key of the wanted set: '\\' read as '/', lower case.
std::string wantedKey(std::string_view path) { return base::lowerUnicode(base::replaceAll(path, "\\", "/")); }

struct selectedExtraction {
  std::set<std::string> restored;  // wanted keys whose file was written and checked
  std::optional<base::Error> error;
};

// The first description of each wanted file, by its key, as extraction of a whole package has it.
std::map<std::string, const archive::packageMetadataFile*> describedFiles(const archive::packageMetadata& metadata) {
  std::map<std::string, const archive::packageMetadataFile*> described;
  for (const auto& f : metadata.files) described.emplace(wantedKey(f.target_path), &f);
  return described;
}

// What writing the wanted files takes beyond what their broken copies hold now (each is written over
// in place), plus the reserve the state and the inventories need afterwards; 0 when nothing is
// written.
uint64_t spaceForRestoring(const std::string& targetDir, const std::set<std::string>& wanted,
                           const archive::packageMetadata& metadata) {
  uint64_t need = 0;
  bool any = false;
  for (const auto& [key, f] : describedFiles(metadata)) {
    if (!wanted.contains(key) || f->size <= 0) continue;
    any = true;
    uint64_t present = 0;
    if (auto p = archive::safeJoin(targetDir, f->target_path)) {
      if (auto info = base::fs::stat(*p)) present = info->size;
    }
    if (static_cast<uint64_t>(f->size) > present) need += static_cast<uint64_t>(f->size) - present;
  }
  return any ? need + delivery::kSpaceReserve : 0;
}

selectedExtraction extractSelected(const std::string& archivePath, const std::string& targetDir,
                                   const std::set<std::string>& wanted, const archive::packageMetadata& metadata) {
  selectedExtraction out;
  if (wanted.empty()) return out;
  auto archive = archive::zip::Archive::open(archivePath);
  if (!archive) {
    out.error = archive.error();
    return out;
  }
  const auto described = describedFiles(metadata);

  for (const auto& entry : archive->entries()) {
    if (entry.name == "package.json" || entry.isDir()) continue;
    const std::string key = wantedKey(entry.name);
    if (!wanted.contains(key)) continue;
    auto it = described.find(key);
    if (it == described.end()) continue;
    const archive::packageMetadataFile& f = *it->second;
    // The digest is counted from the bytes as they are written, so the file is not read back.
    auto written = archive::extractZipFile(targetDir, *archive, entry, f.target_path, f.size, archive::Digest::compute);
    if (!written) {
      // A file the volume could not take is not left half-written: it was broken before, and its
      // part holds the volume's last bytes.
      if (model::diskFullError(written.error())) {
        if (auto p = archive::safeJoin(targetDir, f.target_path)) (void)base::fs::removeFile(*p);
      }
      out.error = written.error();
      return out;
    }
    const std::string want = base::asciiLower(base::trimSpace(f.sha256));
    const bool sizeOK = f.size < 1 || written->size == static_cast<uint64_t>(f.size);
    const bool digestOK = want.empty() || written->sha256 == want;
    if (!sizeOK || !digestOK) {
      out.error = base::errorf("{}: восстановленный файл {} не сошёлся с выпуском", archive::errPackageBroken,
                               f.target_path);
      return out;
    }
    // Counted by name: two entries that land on one file restore one file.
    out.restored.insert(key);
  }
  return out;
}

}  // namespace

std::vector<std::string> brokenPaths(const std::vector<verifyFinding>& findings) {
  std::vector<std::string> out;
  out.reserve(findings.size());
  for (const auto& f : findings) out.push_back(f.path);
  return out;
}

std::optional<model::releaseManifestPackage> packageFromManifest(const model::releaseManifest& manifest,
                                                                    const std::string& packageID,
                                                                    const std::string& version) {
  for (const auto& p : manifest.packages) {
    if (p.package_id == packageID && (model::sameVersion(p.version, version) || p.version.empty())) return p;
  }
  return std::nullopt;
}

packageArchive ensurePackageArchive(const model::launcherEnv& env, const model::releaseManifestPackage& pkg,
                                    const model::updateRun& run) {
  packageArchive out;
  // Without a signed digest neither a cached copy nor a download can be told from other bytes.
  if (!delivery::usablePackageDigest(pkg.sha256)) {
    out.error = delivery::packageWithoutDigest(pkg.package_id, pkg.sha256);
    return out;
  }
  auto path = model::packageStoragePath(pkg.sha256, pkg.filename, env);
  if (!path) {
    out.error = path.error();
    return out;
  }
  out.path = *path;
  if (auto whole = delivery::verifyPackageFile(out.path, pkg.size, pkg.sha256); whole && *whole) {
    delivery::notePackageUse(out.path, env.environment, pkg.version, pkg.module_id);
    return out;
  }

  std::string url = pkg.url;
  if (!base::isBlank(env.args->packageBaseURL)) {
    url = std::string(base::trimRight(env.args->packageBaseURL, "/")) + "/" + pkg.filename;
  }
  if (base::isBlank(url)) {
    out.error = base::errorf("пакет {} не лежит в кеше, а адреса для загрузки у него нет", pkg.package_id);
    return out;
  }
  model::downloadItem item;
  item.package_id = pkg.package_id;
  item.module_id = pkg.module_id;
  item.url = url;
  item.filename = pkg.filename;
  item.target_version = pkg.version;
  item.install_root = pkg.install_root;
  item.bytes_total = pkg.size;
  item.partial_path = model::packagePartialPath(out.path);
  item.package_path = out.path;
  item.sha256 = pkg.sha256;
  // The archive goes to the package store first: its volume must hold what is still to come.
  if (pkg.size > 0) {
    const int64_t kept = delivery::currentPartialSize(item.partial_path).value_or(0);
    const uint64_t rest = static_cast<uint64_t>(std::max<int64_t>(pkg.size - kept, 0));
    if (auto room = delivery::checkFreeSpace(fmt::format("загрузки пакета {}", pkg.package_id), rest + delivery::kSpaceReserve,
                                             base::winpath::dir(out.path));
        !room) {
      out.error = room.error();
      return out;
    }
  }
  auto fetched = delivery::downloadPackage(0, {}, item, run);
  if (fetched) {
    delivery::notePackageUse(out.path, env.environment, pkg.version, pkg.module_id);
    return out;
  }
  if (model::isNetworkFailure(fetched.error())) {
    out.networkTrouble = true;
    out.error = base::errorf("нет связи с сервером обновлений: {}", fetched.error());
  } else {
    out.error = base::errorf("загрузка пакета {}: {}", pkg.package_id, fetched.error());
  }
  return out;
}

base::Result<int64_t> extractSelectedFiles(const std::string& archivePath, const std::string& targetDir,
                                           const std::set<std::string>& wanted,
                                           const archive::packageMetadata& metadata) {
  selectedExtraction got = extractSelected(archivePath, targetDir, wanted, metadata);
  if (got.error) return *got.error;
  return static_cast<int64_t>(got.restored.size());
}

restoreOutcome restorePackageFiles(const std::string& version, const std::string& packageID,
                                   const std::vector<verifyFinding>& findings, const model::launcherEnv& env,
                                   const model::releaseManifest& manifest, const model::updateRun& run) {
  restoreOutcome out;
  auto pkg = packageFromManifest(manifest, packageID, version);
  if (!pkg) {
    out.error = base::errorf("пакета {} нет в описании выпуска {}", packageID, version);
    return out;
  }
  packageArchive archive = ensurePackageArchive(env, *pkg, run);
  out.networkTrouble = archive.networkTrouble;
  if (archive.error) {
    out.error = archive.error;
    return out;
  }
  auto metadata = archive::extractPackageMetadata(archive.path);
  if (!metadata) {
    out.error = base::errorf("описание пакета {}: {}", packageID, metadata.error());
    return out;
  }
  // The package's own description decides where its files go, not the findings' roots.
  auto target = archive::resolveInstallRootPath(env.rootDir, version, metadata->install_root);
  if (!target) {
    out.error = base::errorf("каталог установки для {}: {}", packageID, target.error());
    return out;
  }
  if (metadata->install_root == "shared") {
    if (auto s = archive::checkSharedTargets(packageID, *metadata); !s) {
      out.error = s.error();
      return out;
    }
  }
  std::set<std::string> wanted;
  for (const auto& f : findings) {
    if (!model::isUserDataPath(f.path)) wanted.insert(wantedKey(f.path));
  }
  // Checked before the first byte is written: a volume too small gets none of them.
  if (auto room = delivery::checkFreeSpace(fmt::format("восстановления файлов пакета {}", packageID),
                                           spaceForRestoring(*target, wanted, *metadata), *target);
      !room) {
    out.error = room.error();
    return out;
  }
  selectedExtraction got = extractSelected(archive.path, *target, wanted, *metadata);
  if (got.error) {
    out.error = got.error;
    return out;
  }
  // A finding counts as restored only when its own file was written: two findings can never be
  // covered by one file.
  for (const auto& f : findings) {
    if (!model::isUserDataPath(f.path) && got.restored.contains(wantedKey(f.path))) ++out.restored;
  }
  return out;
}

repairOutcome repairInstall(const std::string& version, const std::vector<verifyFinding>& findings,
                            verifyProgress* progress, const model::launcherEnv& env,
                            const model::launcherState& state, const model::updateRun& run) {
  (void)state;  // the repair reads nothing of it; verification records the outcome
  repairOutcome out;
  auto manifest = manifestForInstalledVersion(version, env);
  if (!manifest) {
    out.unrepaired = brokenPaths(findings);
    out.error = manifest.error();
    return out;
  }

  std::map<std::string, std::vector<verifyFinding>> groups;  // by package id, byte order
  for (const auto& f : findings) groups[f.package_id].push_back(f);

  const int64_t k = static_cast<int64_t>(groups.size());
  int64_t n = 0;
  for (const auto& [packageID, group] : groups) {
    ++n;
    if (progress != nullptr) {
      progress->SetStatus(i18n::T("step.repair"),
                          {i18n::T("progress.ofTotal", {{"done", i18n::arg(n)}, {"total", i18n::arg(k)}})});
      progress->SetProgress(static_cast<double>(n - 1) / static_cast<double>(k));
    }
    restoreOutcome r = restorePackageFiles(version, packageID, group, env, *manifest, run);
    if (r.networkTrouble) out.networkTrouble = true;
    std::vector<std::string> paths = brokenPaths(group);
    std::vector<std::string>& into =
        (!r.error && r.restored == static_cast<int64_t>(group.size())) ? out.repaired : out.unrepaired;
    into.insert(into.end(), paths.begin(), paths.end());
    if (r.error && !out.error) out.error = r.error;
  }
  std::sort(out.repaired.begin(), out.repaired.end());
  std::sort(out.unrepaired.begin(), out.unrepaired.end());
  return out;
}

}  // namespace content

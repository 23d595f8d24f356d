// A package's description "package.json", decoded as the archive reader decodes it (its first JSON
// value), then the checks made before anything is extracted.
#include "base/json.h"
#include "archive/archive.h"
#include "fuzz.h"
#include "base/json_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = base::json::fromTextPrefix<archive::packageMetadata>(fuzz::text(data, size));
  if (!meta) return 0;
  (void)archive::checkSharedTargets(meta->package_id, *meta);
  (void)archive::checkVersionDirName(meta->version);
  auto root = archive::resolveInstallRootPath("C:\\data", meta->version, meta->install_root);
  for (const auto& f : meta->files) {
    if (root) (void)archive::safeJoin(*root, f.target_path);
  }
  (void)base::json::encode(*meta);
  return 0;
}

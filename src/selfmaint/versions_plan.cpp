/*
 * Sorts the entries of a versions directory into names to delete, directories to keep and failure
 * sentences, and deletes nothing itself. planVersionsRemoval lists the directory and, unless a
 * purge is asked for, has userDataItems search each candidate recursively through scanUserData. A
 * single item found keeps the whole directory. One that cannot be searched lands in neither list,
 * only among the failures.
 */
#include "selfmaint/versions_plan.h"

#include <algorithm>

#include "base/text.h"
#include "base/winpath.h"
#include "content/cleanup.h"
#include "model/inventory.h"

namespace selfmaint {

namespace {

// Collects the user data below dir; rel is dir's path relative to the version directory ("" at the
// top).
base::Status scanUserData(const std::string& dir, const std::string& rel, std::vector<userDataItem>& out) {
  auto entries = TRY(base::fs::listDir(dir));
  for (const auto& e : entries) {
    const std::string path = base::winpath::join({dir, e.name});
    const std::string entryRel = rel.empty() ? e.name : rel + "\\" + e.name;
    if (e.isDir) {
      // Tested before the link check, so a "profiles" directory that is itself a link still counts
      // as an item and keeps its version.
      if (base::lowerUnicode(e.name) == "profiles") {
        out.push_back({path, entryBytes(path, e)});
      } else if (!e.isReparsePoint) {
        // An error at any depth ends the whole scan, so a partly read directory never passes for
        // one without user data.
        TRY(scanUserData(path, entryRel, out));
      }
    } else if (model::isUserDataPath(entryRel)) {
      out.push_back({path, entryBytes(path, e)});
    }
  }
  return {};
}

}  // namespace

std::vector<userDataItem> uninstallVersionsPlan::userData() const {
  std::vector<userDataItem> out;
  for (const auto& k : kept) out.insert(out.end(), k.Items.begin(), k.Items.end());
  return out;
}

int64_t entryBytes(const std::string& path, const base::fs::DirEntry& entry) {
  if (entry.isDir) return content::dirSizeBytes(path);
  return static_cast<int64_t>(entry.size);
}

base::Result<std::vector<userDataItem>> userDataItems(const std::string& versionDir) {
  std::vector<userDataItem> items;
  TRY(scanUserData(versionDir, "", items));
  std::sort(items.begin(), items.end(), [](const userDataItem& a, const userDataItem& b) { return a.path < b.path; });
  return items;
}

uninstallVersionsPlan planVersionsRemoval(const std::string& versionsDir, purgeUserData purge) {
  uninstallVersionsPlan plan;
  auto entries = base::fs::listDir(versionsDir);
  if (!entries) {
    // A missing versions directory is no failure: the plan simply stays empty.
    if (!base::fs::isNotFound(entries.error())) {
      plan.failures.push_back("каталог версий не читается: " + entries.error().message());
    }
    return plan;
  }
  for (const auto& e : *entries) {
    if (!content::isVersionDir(e)) continue;
    // Names starting with ".trash-" are removed unsearched, even without a purge.
    if (purge == purgeUserData::yes || base::startsWith(e.name, ".trash-")) {
      plan.remove.push_back(e.name);
      continue;
    }
    auto items = userDataItems(base::winpath::join({versionsDir, e.name}));
    if (!items) {
      plan.failures.push_back(
          fmt::format("каталог {} не удалён: заглянуть внутрь не удалось: {}", e.name, items.error().message()));
      continue;
    }
    if (items->empty()) {
      plan.remove.push_back(e.name);
    } else {
      plan.kept.push_back({e.name, std::move(*items)});
    }
  }
  std::sort(plan.remove.begin(), plan.remove.end());
  std::sort(plan.kept.begin(), plan.kept.end(),
            [](const keptVersionDir& a, const keptVersionDir& b) { return a.Name < b.Name; });
  return plan;
}

}  // namespace selfmaint

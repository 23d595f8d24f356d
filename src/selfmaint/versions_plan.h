// selfmaint: which version directories the uninstall deletes and which it keeps for the player's
// own files.
//
// The previous client generation kept profiles, options, the nickname cache and the player database
// inside its installation directory, so such files may lie in a version directory. Without a purge,
// a version directory that holds any of them, at any depth (the rule of model::isUserDataPath), is
// kept and reported; the rest is deleted. Links and junctions are never looked into. This only reads;
// the uninstall deletes. Any thread; nothing here fails: problems are failure sentences in the plan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace selfmaint {

struct userDataItem {
  std::string path;  // full path, the entry's own spelling of its name
  int64_t bytes = 0;  // a file's size, or the total of the files below a directory
  template <class V>
  void fields(V& v) {
    v("path", path);
    v("bytes", bytes);
  }
};

struct keptVersionDir {
  std::string Name;
  std::vector<userDataItem> Items;  // sorted by path
};

enum class purgeUserData { no, yes };

struct uninstallVersionsPlan {
  std::vector<std::string> remove;     // names under "versions", ascending byte order
  std::vector<keptVersionDir> kept;    // by name, ascending byte order
  std::vector<std::string> failures;   // sentences for the uninstall report
  // The items of all kept directories, directory after directory.
  std::vector<userDataItem> userData() const;
};

uninstallVersionsPlan planVersionsRemoval(const std::string& versionsDir, purgeUserData purge);

// The user-data entries of one version directory, sorted by path. A "profiles" directory counts as
// one item and is not looked into; every other real directory is searched, at any depth.
base::Result<std::vector<userDataItem>> userDataItems(const std::string& versionDir);

// A directory's total file size, or the entry's own size; 0 when its information cannot be read.
int64_t entryBytes(const std::string& path, const base::fs::DirEntry& entry);

}  // namespace selfmaint

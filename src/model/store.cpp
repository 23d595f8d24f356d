/*
 * Turns a package's digest and manifest file name into paths inside the package store. The name is
 * built and checked first, then joined to the cache directory; the partial path is derived from
 * the finished path, so both lie under the same store directory.
 */
#include "model/store.h"

#include "base/text.h"
#include "base/winpath.h"
#include "model/env.h"

namespace model {

std::string packageDigestName(std::string_view sha256) { return base::lowerUnicode(base::trimSpace(sha256)); }

base::Result<std::string> packageStoreName(std::string_view sha256, std::string_view filename) {
  std::string digest = packageDigestName(sha256);
  std::string name = digest.empty() ? base::trimmed(filename) : digest + ".zip";
  // The check covers both forms of the name, so packageStoragePath joins only names that passed
  // it.
  if (!base::winpath::isPlainFileName(name)) return base::errorf("имя файла пакета {} недопустимо", base::quote(name));
  return name;
}

std::string packagesCacheDir(const launcherEnv& env) {
  if (!base::isBlank(env.cacheDir)) return env.cacheDir;
  return base::winpath::join({env.rootDir, "packages"});
}

base::Result<std::string> packageStoragePath(std::string_view sha256, std::string_view filename,
                                             const launcherEnv& env) {
  std::string name = TRY(packageStoreName(sha256, filename));
  return base::winpath::join({packagesCacheDir(env), name});
}

std::string packagePartialPath(std::string_view packagePath) {
  return base::winpath::join({base::winpath::dir(packagePath), "partial", base::winpath::base(packagePath) + ".partial"});
}

}  // namespace model

/*
 * Maps a package's digest or file name to the path of its stored archive, and that path to the one
 * of its partial file. The name must pass isPlainFileName before it is joined to the cache
 * directory, so it stays a single component directly inside it.
 */
#include "core/store.h"

#include "base/text.h"
#include "base/winpath.h"

namespace launcher {

namespace {

// Win32 maps these names to devices in every directory, with or without an extension.
bool isDeviceName(std::string_view name) {
  // Cutting at the first dot and trimming spaces reduces "nul.tar.gz" and "con .txt" to "nul" and
  // "con".
  std::string_view stem = name.substr(0, name.find('.'));
  stem = base::trimRight(stem, " ");
  const std::string up = base::asciiUpper(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  if (up.size() >= 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    std::string_view rest = std::string_view(up).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // The superscript digits take two bytes in UTF-8, so the single-character test above misses
    // them.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;  // ¹ ² ³
  }
  return false;
}

}  // namespace

std::string packageDigestName(std::string_view sha256) { return base::lowerUnicode(base::trimSpace(sha256)); }

bool isPlainFileName(std::string_view name) {
  if (base::isBlank(name) || name == "." || name == "..") return false;
  for (char c : name) {
    // A colon would select a drive or an NTFS stream. Without the cast, UTF-8 bytes from 0x80 up
    // would be negative where char is signed, and refused.
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  // Win32 strips trailing dots and spaces, so such a name would open a different file.
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isDeviceName(name);
}

base::Result<std::string> packageStoreName(std::string_view sha256, std::string_view filename) {
  std::string digest = packageDigestName(sha256);
  // The file name counts only when the digest is blank; " AB12 " gives "ab12.zip".
  std::string name = digest.empty() ? base::trimmed(filename) : digest + ".zip";
  if (!isPlainFileName(name)) return base::errorf("имя файла пакета {} недопустимо", base::quote(name));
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
  // "c\x.zip" becomes "c\partial\x.zip.partial".
  return base::winpath::join({base::winpath::dir(packagePath), "partial", base::winpath::base(packagePath) + ".partial"});
}

}  // namespace launcher

/*
 * Handles Windows paths as text, checks that a path lies on a local drive, and copies files
 * through a temporary file. Splitting and comparing start from one shared normalisation, so
 * quoting, slash direction and trailing backslashes make no difference to them. A copy has two
 * stages: the bytes are written and flushed beside the destination, then a rename puts them in
 * place.
 */
#include "selfmaint/paths.h"

#include <windows.h>

#include <cctype>

#include "base/fs.h"
#include "base/text.h"
#include "base/winpath.h"
#include "archive/archive.h"
#include "engine/process.h"

namespace selfmaint {

std::string normalizeWinPath(std::string_view path) {
  std::string_view p = base::trimSpace(path);
  while (!p.empty() && p.front() == '"') p.remove_prefix(1);
  while (!p.empty() && p.back() == '"') p.remove_suffix(1);
  std::string out = base::replaceAll(p, "/", "\\");
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

std::string winPathBase(std::string_view path) {
  std::string p = normalizeWinPath(path);
  size_t i = p.rfind('\\');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// C:\a.txt gives "C:", without a backslash.
std::string winPathDir(std::string_view path) {
  std::string p = normalizeWinPath(path);
  size_t i = p.rfind('\\');
  if (i == std::string::npos || i == 0) return "";
  return p.substr(0, i);
}

base::Result<std::string> plainLocalPath(std::string_view path) {
  // Three characters are needed, so the drive-relative "C:file" is refused here.
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     base::winpath::isSeparator(path[2]);
  if (!drive) return base::Error("не путь на локальном диске");
  const std::string root = std::string(1, path[0]) + ":\\";
  if (path.size() == 3) return root;
  // The rest goes through the same rules as any untrusted relative path.
  return archive::safeJoin(root, path.substr(3));
}

bool samePath(std::string_view a, std::string_view b) {
  // Checking one side is enough: an empty second path cannot equal a non-empty first.
  std::string x = normalizeWinPath(a);
  if (x.empty()) return false;
  return base::lowerUnicode(x) == base::lowerUnicode(normalizeWinPath(b));
}

bool pathUnderRoot(std::string_view path, std::string_view root) {
  std::string p = normalizeWinPath(path), r = normalizeWinPath(root);
  if (p.empty() || r.empty()) return false;
  p = base::lowerUnicode(p);
  r = base::lowerUnicode(r);
  // The added backslash keeps C:\App2 from counting as below C:\App.
  return p == r || base::startsWith(p, r + "\\");
}

// Links are not followed, so a link counts as existing even when its target is gone.
bool pathExists(std::string_view path) { return base::fs::stat(path, base::fs::Follow::noLinks).has_value(); }

base::Result<std::string> copyToTemporary(std::string_view source, std::string_view destination, uint32_t perm) {
  auto in = TRY(base::fs::File::openRead(source));
  TRY(base::fs::mkdirAll(base::winpath::dir(destination)));
  const std::string tmp = base::fs::uniqueTempPath(destination);
  // Converted before the file is created, so a failure here leaves nothing to remove.
  std::wstring wtmp = TRY(base::wideZ(tmp));
  auto out = TRY(base::fs::File::create(tmp));
  std::string buf(1 << 16, '\0');
  base::Status copied;
  for (;;) {
    auto n = in.read(buf.data(), buf.size());
    if (!n) {
      copied = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = out.write(std::string_view(buf.data(), *n)); !w) {
      copied = w.error();
      break;
    }
  }
  if (copied) copied = out.flush();
  // A close error counts only when no earlier error is there to report.
  if (auto closed = out.close(); copied && !closed) copied = closed;
  (void)in.close();
  // Comes after writing and closing. 0444 lacks the 0200 bit and gives a read-only copy; 0644 has
  // it.
  if (copied && (perm & 0200) == 0) {
    DWORD attrs = GetFileAttributesW(wtmp.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(wtmp.c_str(), attrs | FILE_ATTRIBUTE_READONLY);
  }
  if (!copied) {
    (void)base::fs::removeFile(tmp);
    return copied.error();
  }
  return tmp;
}

base::Status copyFile(std::string_view source, std::string_view destination, uint32_t perm) {
  const std::string tmp = TRY(copyToTemporary(source, destination, perm));
  auto placed = base::fs::rename(tmp, destination, base::fs::Replace::yes);
  if (!placed) (void)base::fs::removeFile(tmp);
  return placed;
}

std::string quoteArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    out += engine::quoteWindowsArg(args[i]);
  }
  return out;
}

}  // namespace selfmaint

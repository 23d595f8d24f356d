/*
 * Takes Windows paths apart and puts them together as text alone, without asking the file system.
 * volumeName splits off the drive, share or device prefix, and the rest is handled as elements
 * between separators. clean gives the normal form that join, dir and the comparisons build on, and
 * under decides by the text that relative returns. The last two functions judge a single name, not
 * a path.
 */
#include "base/winpath.h"

#include "base/text.h"

namespace base::winpath {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

namespace {
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

// Returns a view into p with the separators as written, so its size is also the offset of the rest
// of the path. The device test must precede the UNC test, or "\\?\C:\x" would pass as server "?"
// with share "C:".
std::string_view volumeName(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return p.substr(0, 2);
  // \\?\ and \\.\ device paths: the prefix plus the next element ("\\?\C:", "\\.\pipe")
  if (p.size() >= 4 && isSeparator(p[0]) && isSeparator(p[1]) && (p[2] == '?' || p[2] == '.') && isSeparator(p[3])) {
    size_t k = 4;
    // \\?\UNC\server\share
    if (p.size() >= 8 && hasPrefixFold(p.substr(4), "UNC") && isSeparator(p[7])) {
      // Continues after "\\?\UNC\" and takes two elements: "\\?\UNC\srv\share\x" gives
      // "\\?\UNC\srv\share".
      k = 8;
      size_t n = k;
      while (n < p.size() && !isSeparator(p[n])) ++n;
      if (n < p.size()) ++n;
      while (n < p.size() && !isSeparator(p[n])) ++n;
      return p.substr(0, n);
    }
    while (k < p.size() && !isSeparator(p[k])) ++k;
    return p.substr(0, k);
  }
  // UNC: \\server\share
  if (p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
    size_t n = 2;
    while (n < p.size() && !isSeparator(p[n])) ++n;
    if (n >= p.size()) return p;  // "\\server" alone
    ++n;
    if (n < p.size() && !isSeparator(p[n])) {
      while (n < p.size() && !isSeparator(p[n])) ++n;
      return p.substr(0, n);
    }
    // No share follows: "\\server\" gives "\\server" and leaves the separator to the path.
    return p.substr(0, n - 1);
  }
  return p.substr(0, 0);
}

std::string clean(std::string_view original) {
  std::string_view vol = volumeName(original);
  std::string volume(vol);
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view path = original.substr(vol.size());
  if (path.empty()) {
    // A colon in second place marks a drive. "C:" alone means the current directory on it and
    // becomes "C:.", while "\\srv\share" is complete as it stands.
    if (vol.size() > 1 && original.size() >= 2 && original[1] != ':') {
      // UNC root keeps its form
      return volume;
    }
    return volume + ".";
  }
  const bool rooted = isSeparator(path[0]);
  std::vector<std::string_view> out;
  size_t dotdot = 0;  // number of leading ".." kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    if (isSeparator(path[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < path.size() && !isSeparator(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      // Only an ordinary element can be taken back, not a kept "..": "a\..\..\b" gives "..\b". In
      // a rooted path the surplus ".." vanishes, so "\..\b" gives "\b".
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = volume;
  if (rooted) result += '\\';
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '\\';
    result.append(out[k]);
  }
  if (result == volume) {
    // relative and empty
    if (!rooted) {
      // Go keeps a bare volume relative path as "C:." only when something was there
      result += '.';
    }
  }
  // A relative path whose first element looks like a volume ("a:b" after cleaning "./a:b") must
  // keep its "." prefix so that it is not read as a drive.
  if (volume.empty() && !rooted && !out.empty()) {
    std::string_view first = out[0];
    if (first.size() >= 2 && first.find(':') != std::string_view::npos && isLetter(first[0]) && first[1] == ':') {
      result = ".\\" + result;
    }
  }
  return result;
}

// A later absolute element does not start over: "C:\a" and "D:\b" give "C:\a\D:\b". Dots are
// resolved after joining, so "C:\a" and "..\b" give "C:\b".
std::string join(const std::vector<std::string>& parts) {
  std::string b;
  // The last character written, which decides the glue. After a separator the next element loses
  // its leading ones, so "\" and "\srv\x" give "\srv\x" and not a share path.
  char last = 0;
  for (std::string_view e : parts) {
    if (e.empty()) continue;
    if (b.empty()) {
      // first element unchanged
    } else if (isSeparator(last)) {
      while (!e.empty() && isSeparator(e[0])) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "x" stays drive-relative
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b.append(e);
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return clean(b);
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::vector<std::string> v;
  v.reserve(parts.size());
  for (auto p : parts) v.emplace_back(p);
  return join(v);
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && isSeparator(p.back())) p.remove_suffix(1);
  // The volume never counts as an element: "C:\" loses its separator, then its volume, and ends as
  // "\".
  p = p.substr(volumeName(p).size());
  size_t i = p.size();
  while (i > 0 && !isSeparator(p[i - 1])) --i;
  p = p.substr(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

std::string dir(std::string_view p) {
  std::string_view vol = volumeName(p);
  size_t i = p.size();
  while (i > vol.size() && !isSeparator(p[i - 1])) --i;
  std::string d = clean(p.substr(vol.size(), i - vol.size()));
  // clean gives "." for an empty rest. "C:x" keeps it as "C:.", but a share such as "\\srv\share"
  // is returned alone.
  if (d == "." && vol.size() > 2) {
    // UNC share root
    return std::string(vol);
  }
  return std::string(vol) + d;
}

bool isAbs(std::string_view p) {
  std::string_view vol = volumeName(p);
  if (vol.empty()) return false;
  if (vol.size() == 2 && vol[1] == ':') return p.size() > 2 && isSeparator(p[2]);
  return true;  // UNC or \\?\ forms
}

bool isRooted(std::string_view p) { return !p.empty() && isSeparator(p[0]) && volumeName(p).empty(); }

bool isDriveRelative(std::string_view p) {
  return p.size() >= 2 && isLetter(p[0]) && p[1] == ':' && (p.size() == 2 || !isSeparator(p[2]));
}

// A volume gets no special treatment, so "C:\a" gives "C:" and "a"; relative cuts it off first.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    if (isSeparator(p[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < p.size() && !isSeparator(p[j])) ++j;
    out.emplace_back(p.substr(i, j - i));
    i = j;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lowerUnicode(clean(a)) == lowerUnicode(clean(b)); }

// Skips the common start, adds one ".." for each base element left, then the rest of target in its
// own spelling: from "C:\a\b" to "C:\A\c\d" is "..\c\d".
Result<std::string> relative(std::string_view basePath, std::string_view target) {
  std::string b = clean(basePath), t = clean(target);
  std::string bvol(volumeName(b)), tvol(volumeName(t));
  if (lowerUnicode(bvol) != lowerUnicode(tvol)) {
    return errorf("Rel: can't make {} relative to {}", target, basePath);
  }
  std::string bp = b.substr(bvol.size()), tp = t.substr(tvol.size());
  const bool brooted = !bp.empty() && bp[0] == '\\', trooted = !tp.empty() && tp[0] == '\\';
  // One path starts at the root and the other at a current directory that the text does not name.
  if (brooted != trooted) return errorf("Rel: can't make {} relative to {}", target, basePath);
  if (bp == ".") bp.clear();
  if (tp == ".") tp.clear();
  auto bc = components(bp), tc = components(tp);
  size_t k = 0;
  while (k < bc.size() && k < tc.size() && lowerUnicode(bc[k]) == lowerUnicode(tc[k])) ++k;
  for (size_t i = k; i < bc.size(); ++i) {
    // A ".." left in the base stands for a directory of unknown name, so no way back into it can
    // be written.
    if (bc[i] == "..") return errorf("Rel: can't make {} relative to {}", target, basePath);
  }
  std::vector<std::string> out;
  for (size_t i = k; i < bc.size(); ++i) out.emplace_back("..");
  for (size_t i = k; i < tc.size(); ++i) out.push_back(tc[i]);
  if (out.empty()) return std::string(".");
  return base::join(out, "\\");
}

bool under(std::string_view root, std::string_view p) {
  auto rel = relative(root, p);
  if (!rel) return false;
  const std::string& r = *rel;
  if (r == ".") return true;
  // The separator is part of the test because a name may begin with two dots: "..data" lies under
  // the root.
  return !(r == ".." || startsWith(r, "..\\"));
}

bool isDeviceName(std::string_view component) {
  // Only the part before the first dot counts, so "nul.tar.gz" is a device name too.
  std::string_view stem = component.substr(0, component.find('.'));
  stem = trimRight(stem, " ");
  const std::string up = asciiUpper(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") return true;
  if (up.size() >= 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    std::string_view rest = std::string_view(up).substr(3);
    // One digit only, 0 included, so "COM10" is an ordinary name. The superscripts take two bytes
    // in UTF-8 and need their own test.
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;  // ¹ ² ³
  }
  return false;
}

bool isPlainFileName(std::string_view name) {
  if (isBlank(name) || name == "." || name == "..") return false;
  for (char c : name) {
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and non-ASCII
    // names would be refused.
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  // back() needs a non-empty name, so the isBlank test has to stay ahead of it.
  if (name.back() == '.' || name.back() == ' ') return false;
  return !isDeviceName(name);
}

}  // namespace base::winpath

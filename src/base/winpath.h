// base: Windows path rules as pure string code ('/' is read as '\'). Never join untrusted
// relative paths any other way. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::winpath {

bool isSeparator(char c);
// The volume name: "C:", "\\server\share", "\\?\C:" style prefixes, or "".
std::string_view volumeName(std::string_view p);
// Lexical clean-up: '/' -> '\', repeated separators, "." and ".." resolved; "" gives ".".
std::string clean(std::string_view p);
// Joins the non-empty elements with '\' and cleans the result.
std::string join(std::initializer_list<std::string_view> parts);
std::string join(const std::vector<std::string>& parts);
// The last element (trailing separators dropped); "." for an empty path.
std::string base(std::string_view p);
// Everything but the last element, cleaned; "." when there is none.
std::string dir(std::string_view p);
// Drive and separator, UNC, or a \\?\ path.
bool isAbs(std::string_view p);
// Begins with one separator but has no volume ("\x").
bool isRooted(std::string_view p);
// A drive without a separator after it ("C:x", "C:").
bool isDriveRelative(std::string_view p);
// The path of target relative to basePath (both cleaned), compared without regard to case.
Result<std::string> relative(std::string_view basePath, std::string_view target);
// Equal after cleaning, without regard to case (Unicode).
bool equalFold(std::string_view a, std::string_view b);
// True when p is root itself or lies under it (after cleaning, without regard to case).
bool under(std::string_view root, std::string_view p);
// Splits a cleaned relative path into its components.
std::vector<std::string> components(std::string_view p);
// A reserved DOS device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, also with the
// superscript digits ¹ ² ³), with or without an extension and trailing blanks: Win32 maps such a
// component to a device in every directory.
bool isDeviceName(std::string_view component);
// True when the text names one file directly inside a directory, as itself: not blank, not "." or
// "..", no '/' or '\', no colon (drive or alternate stream), no character Windows refuses in a name
// (< > " | ? * and control characters), not ending in a dot or a blank (Windows would drop them and
// name another file), not a device name. Versions and ids that become one path component must pass.
bool isPlainFileName(std::string_view name);

}  // namespace base::winpath

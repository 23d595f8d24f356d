// selfmaint: shortcut files (.lnk) through the shell's link object, and the product names in an
// executable's version resource.
//
// Every shortcut operation runs in one shell-link scope on the calling thread: COM is initialised
// for that thread (apartment-threaded) and uninitialised again on the way out, unless the thread
// already belonged to the multithreaded apartment; the link object and its IPersistFile interface
// are released on every path. ole32.dll and version.dll are bound by name on first use. Any thread;
// scopes on different threads are independent. Errors are base::Error with Russian texts that carry
// the HRESULT as eight upper-case hexadecimal digits.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

struct IShellLinkW;
struct IPersistFile;

namespace selfmaint {

// Positions of the methods in their interfaces' function tables (the SDK's published order); the
// failure texts of a shortcut write name the method by them.
inline constexpr int kShellLinkGetPath = 3;
inline constexpr int kShellLinkSetDescription = 7;
inline constexpr int kShellLinkSetWorkingDirectory = 9;
inline constexpr int kShellLinkSetArguments = 11;
inline constexpr int kShellLinkSetIconLocation = 17;
inline constexpr int kShellLinkSetPath = 20;

using shellLinkOperation = std::function<base::Status(IShellLinkW* link, IPersistFile* file)>;

// Runs the operation with a fresh shell-link object and its IPersistFile interface.
base::Status withShellLink(const shellLinkOperation& operation);

// The stored target path, environment variables left unexpanded; "" for a link without a file path.
// Longer targets are cut to 259 characters.
base::Result<std::string> readShortcutTarget(const std::string& shortcutPath);

// Writes (or replaces) the shortcut: the target, started in its own folder, with its first icon and
// the description as comment; the folder of the shortcut is created as needed.
base::Status writeShortcut(const std::string& shortcutPath, const std::string& target, const std::string& description);
// The same with arguments, joined by quoteArgs.
base::Status writeShortcutWithArgs(const std::string& shortcutPath, const std::string& target,
                                   const std::vector<std::string>& args, const std::string& description);

struct fileProductInfo {
  std::string company;
  std::string product;
  std::string version;  // ProductVersion: for the launcher, the version it was built as
};
// CompanyName, ProductName and ProductVersion of the first language of the file's version resource
// (empty when a value is absent).
base::Result<fileProductInfo> readFileProductInfo(const std::string& path);

}  // namespace selfmaint

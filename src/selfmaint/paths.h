// selfmaint: Windows path texts, a plain file copy and command-line quoting for the launcher's
// entry points (shortcuts, autostart, the uninstall entry, self-install, uninstall, legacy import).
//
// The path functions compare paths as text, as the shell and the registry hand them over (quoted,
// with '/' or trailing backslashes); they never touch the file system. pathExists and copyFile do.
// Pure or stateless; any thread. Errors are base::Error with the Windows code kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace selfmaint {

// Trims white space, strips the double quotes at both ends, turns '/' into '\' and drops trailing
// backslashes.
std::string normalizeWinPath(std::string_view path);
// The text after the last backslash of the normalised path (all of it when there is none).
std::string winPathBase(std::string_view path);
// The text before the last backslash of the normalised path; "" when there is none or the only one
// is the first character.
std::string winPathDir(std::string_view path);
// Both normalised and equal without regard to case; false when the first is empty.
bool samePath(std::string_view a, std::string_view b);
// Both normalised and non-empty; the path is the root itself or lies below it (case ignored).
bool pathUnderRoot(std::string_view path, std::string_view root);

// The path spells a place on a local drive and nothing else: "X:\" and below it only plain names
// (no UNC or device form, no drive-relative or relative path, no "..", no alternate data stream, no
// reserved device name, no name ending in a dot or a space). Returns it cleaned; the error says why
// not. An elevated step reads and writes only such paths when its caller names them.
base::Result<std::string> plainLocalPath(std::string_view path);

// The file system reports an entry (file or folder) for the path.
bool pathExists(std::string_view path);

// Copies the file's bytes to the destination (its folder created as needed): into a temporary file
// beside it, flushed, that then replaces the destination by a rename, so a kill or a full disk leaves
// the old file as it was and no temporary behind. Of the permission bits only the owner's write bit
// means anything on Windows: without it the copy is read-only.
base::Status copyFile(std::string_view source, std::string_view destination, uint32_t perm);

// The first half of copyFile: the flushed copy in a temporary file beside the destination (the
// uniqueTempPath form), whose path is returned. On failure nothing is left behind.
base::Result<std::string> copyToTemporary(std::string_view source, std::string_view destination, uint32_t perm);

// The arguments as one command-line text that CommandLineToArgvW reads back word for word: plain
// words as they are, the others in double quotes with the backslashes before a quote doubled.
std::string quoteArgs(const std::vector<std::string>& args);

}  // namespace selfmaint

// win: what the system itself says about the running program and the machine, where a path or an
// environment variable would only say what someone wrote there: whether an open file is the image this
// process runs from, and where the machine's Program Files folder is.
//
// An elevated copy of the launcher decides by these what it may copy and where: a same-user program
// can rename the running file away and put another in its place, and can set a user variable
// "ProgramFiles" of its choice, but it cannot change what the system mapped as this process's image
// or where the system keeps its known folders. Every function here beyond kernel32 is bound by name
// (ntdll, shell32, ole32). Any thread. Errors are base::Error values with Russian texts around the
// Windows code.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace win {

// True when the file, opened for reading, mapped as an executable image (SEC_IMAGE), is the very file
// whose image the process runs (NtAreMappedFilesTheSame with the process's own module); false for any
// other file, a byte-for-byte copy included. An error when the file cannot be mapped as an image.
base::Result<bool> IsRunningImage(HANDLE file);

// The machine's Program Files folder (SHGetKnownFolderPath with FOLDERID_ProgramFiles), through the
// process's services (base/services.h) so that a unit test can put a folder of its own in its place.
base::Result<std::string> ProgramFilesFolder();
// The system's answer itself.
base::Result<std::string> KnownProgramFilesFolder();

}  // namespace win

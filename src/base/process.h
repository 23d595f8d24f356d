// base: processes: the path of this process's executable, whether a process of a given id runs, and
// the end of this process.
//
// The end (endProcess) destroys nothing: a task left to the process exit (base/tasks.h: one still
// running when its owner's bound ran out) may run until the very end, and would otherwise run on while
// the C++ run-time destroys the statics it uses (the services record behind base::now, the test
// settings, the message catalog). Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

// The full path of the running executable.
Result<std::string> executablePath();

// A process with this id runs now (an id that cannot be asked about counts as running).
bool processRunning(uint32_t pid);

// Ends this process with the exit code. What the C library buffered for standard output and error is
// written first; then ExitProcess ends every other thread before anything is destroyed, and the
// destructors of statics and the atexit functions do not run. The launcher ends through it after its
// command, whatever tasks are still running.
[[noreturn]] void endProcess(int code);

}  // namespace base

// engine: starting the client's payload executable.
//
// A start names the executable by its absolute path, passes its arguments quoted by the Windows rules
// (so the child's CommandLineToArgvW gives them back unchanged), runs it in its own directory, hands
// it the launcher's environment without the self-update marker ZEL27_SELFUPDATE_DONE (the client is
// not the launcher that a self-update restarted), and either connects it to the launcher's standard
// streams and waits for it, or connects it to the null device and lets it live on its own.
//
// Every start goes through the process's payload runner, so tests can put a fake in place of
// CreateProcessW (base/services.h). Any thread may start a payload.
//
// Errors: base::Error. A failed start keeps its Windows code; a waited-for payload that ends with an
// exit code other than 0 is an error too ("<path> завершился с кодом N").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/services.h"

namespace engine {

// The start record and its choices (base/services.h, where the runner's signature lives).
using base::payloadStart;
using base::payloadStdio;
using base::payloadWait;

// Starts a payload through the process's payload runner (the real one unless a test replaced it).
base::Status runPayload(const payloadStart& start);

// The real runner: CreateProcessW.
base::Status startPayloadProcess(const payloadStart& start);

// One argument quoted for a Windows command line: unchanged when it needs no quotes, else in double
// quotes with backslashes before a quote (and before the closing quote) doubled and quotes escaped.
std::string quoteWindowsArg(std::string_view arg);
// The program path and the arguments as one command line.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace engine

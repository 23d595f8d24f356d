// engine: starting the client's payload executable.
//
// A start names the executable by its absolute path, passes its arguments quoted by the Windows rules
// (so the child's CommandLineToArgvW gives them back unchanged), runs it in its own directory, hands
// it the launcher's environment without the self-update marker ZEL27_SELFUPDATE_DONE (the client is
// not the launcher that a self-update restarted), and either connects it to the launcher's standard
// streams and waits for it, or connects it to the null device and lets it live on its own.
//
// Every start goes through one process-wide runner, so tests can put a fake in place of CreateProcessW
// (setPayloadRunner). The runner is read under a lock; any thread may start a payload.
//
// Errors: base::Error. A failed start keeps its Windows code; a waited-for payload that ends with an
// exit code other than 0 is an error too ("<path> завершился с кодом N").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace engine {

enum class payloadStdio {
  inherit,     // the launcher's own standard input, output and error
  nullDevice,  // all three on the null device
};
enum class payloadWait {
  untilExit,  // wait for the end; an exit code other than 0 fails the start
  detached,   // release the process at once
};

struct payloadStart {
  std::string path;               // absolute path of the executable
  std::vector<std::string> args;  // arguments after the program name
  std::string workDir;            // working directory of the child
  payloadStdio stdio = payloadStdio::inherit;
  payloadWait wait = payloadWait::untilExit;
};

using payloadRunner = std::function<base::Status(const payloadStart&)>;

// Replaces the process-wide runner (an empty function restores the real one) and returns the previous
// one.
payloadRunner setPayloadRunner(payloadRunner runner);

// Starts a payload through the current runner.
base::Status runPayload(const payloadStart& start);

// The real runner: CreateProcessW.
base::Status startPayloadProcess(const payloadStart& start);

// One argument quoted for a Windows command line: unchanged when it needs no quotes, else in double
// quotes with backslashes before a quote (and before the closing quote) doubled and quotes escaped.
std::string quoteWindowsArg(std::string_view arg);
// The program path and the arguments as one command line.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace engine

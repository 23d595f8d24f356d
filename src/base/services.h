// base: the replaceable services of the process, in one record: the clock, the starts of other programs
// (the client's payload, an elevated copy of the launcher, the Windows registry tool), the shell's
// notification-area call, the strong random source, the system language, the machine's Program Files
// folder and the user behind a named pipe's server. The product runs on the
// real ones; a unit test builds a record that holds fakes for the services it replaces and installs it
// for a scope (scopedServices).
//
// Every signature here is made of base-level types, so the record sits at the bottom of the layers and
// each layer reads its own member (base::now, engine::runPayload, selfmaint::runElevated,
// selfmaint::callRegistryTool, the window's tray) without the record naming that layer. Any thread:
// a reader takes a copy of the record in place and calls the service outside the lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

// The shell's record of a notification-area icon (shellapi.h's NOTIFYICONDATAW).
struct _NOTIFYICONDATAW;

namespace base {

// --- the records the services take and give -------------------------------------------------------

enum class payloadStdio {
  inherit,     // the launcher's own standard input, output and error
  nullDevice,  // all three on the null device
};
enum class payloadWait {
  untilExit,  // wait for the end; an exit code other than 0 fails the start
  detached,   // release the process at once
};
// A start of the client's payload executable.
struct payloadStart {
  std::string path;               // absolute path of the executable
  std::vector<std::string> args;  // arguments after the program name
  std::string workDir;            // working directory of the child
  payloadStdio stdio = payloadStdio::inherit;
  payloadWait wait = payloadWait::untilExit;
};

// What the registry tool did: its exit code and its standard output and error together.
struct registryToolRun {
  uint32_t exitCode = 0;
  std::string output;
};

// --- the services ------------------------------------------------------------------------------------

using clockFunc = std::function<TimePoint()>;
using payloadRunner = std::function<Status(const payloadStart&)>;
using elevatedRunner = std::function<Status(const std::string& exe, const std::vector<std::string>& args)>;
using registryToolRunner = std::function<Result<registryToolRun>(const std::vector<std::string>& args)>;
// The shell call: operation (NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION) and the full record; true
// when the shell accepted it.
using shellNotifyFunc = std::function<bool(uint32_t operation, _NOTIFYICONDATAW* data)>;
using randomSourceFunc = std::function<Result<std::array<uint8_t, 16>>()>;
// The Windows interface language as a language table code, or blank.
using systemLanguageFunc = std::function<std::string()>;
// The machine's Program Files folder as the system knows it.
using programFilesFunc = std::function<Result<std::string>()>;
// The string SID of the user whose process serves the named pipe the client handle is connected to.
using pipeServerUserFunc = std::function<Result<std::string>(void* client)>;

// An empty member is the service in place: the real one unless an installer that is still alive set it.
// (The initialisers let a test name only the members it sets.)
struct services {
  clockFunc clock = {};                    // the system clock (and the steady clock for waits)
  payloadRunner payload = {};              // CreateProcessW (engine::startPayloadProcess)
  elevatedRunner elevated = {};            // the shell's "runas" (selfmaint::shellExecuteElevated)
  registryToolRunner registryTool = {};    // reg.exe (selfmaint::runRegistryTool)
  shellNotifyFunc shellNotify = {};        // Shell_NotifyIconW
  randomSourceFunc randomSource = {};      // BCryptGenRandom
  systemLanguageFunc systemLanguage = {};  // GetUserDefaultUILanguage
  programFilesFunc programFiles = {};      // SHGetKnownFolderPath(FOLDERID_ProgramFiles) (win/identity.h)
  pipeServerUserFunc pipeServerUser = {};  // GetNamedPipeServerProcessId and that process's token (win/pipe.h)
};

// The services in use: for each member, the one of the installer installed last that is alive and set
// it; empty for a real one.
std::shared_ptr<const services> currentServices();

// Installs the record's set members for the life of the object; its end puts back what was in place
// before. Installers may nest and may end in any order: the services in use are always those of the
// installers still alive, the later one winning where two set the same member.
class scopedServices {
 public:
  explicit scopedServices(services replacements);
  ~scopedServices();
  scopedServices(const scopedServices&) = delete;
  scopedServices& operator=(const scopedServices&) = delete;

 private:
  uint64_t id_;
};

}  // namespace base

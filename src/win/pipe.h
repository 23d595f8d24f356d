// win: the named-pipe functions of the agent channel, and the identity helpers behind them.
//
// The server side makes pipe instances whose security descriptor admits only the signed-in user,
// LocalSystem and the Administrators group, refuses clients from other machines, and waits for a
// client on an instance; the client side dials a pipe by name without waiting. A pipe name is one
// namespace for the whole machine, so whoever creates a name first serves it: the launcher's own
// client (DialOwnUsersPipe) sends and believes nothing before it has found that the pipe's server
// process runs as the same user, and a server's first instance tells a name already held by another
// program (PipeHolderProcessID). Every Windows
// function here is bound by name like the rest of the package (win/procs.h and the records in
// pipe.cpp). Unlike the other wrappers of the package, these return errors (Russian texts around the
// Windows error, which keeps its code); nothing is retried here.
//
// Threads: any thread may call anything; each call builds its own SID, descriptor and handle. A
// PipeFile is used by one reader and one writer at a time (never a read and a write at once: the
// handle is synchronous).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "win/handle.h"

namespace win {

// The settings of every server instance and of the client's open.
inline constexpr uint32_t kPipeAccessDuplex = 3;                 // PIPE_ACCESS_DUPLEX
inline constexpr uint32_t kFirstPipeInstance = 0x00080000;       // FILE_FLAG_FIRST_PIPE_INSTANCE
inline constexpr uint32_t kPipeRejectRemoteClients = 0x00000008; // PIPE_REJECT_REMOTE_CLIENTS
inline constexpr uint32_t kPipeUnlimitedInstances = 255;         // PIPE_UNLIMITED_INSTANCES
inline constexpr uint32_t kPipeBufferBytes = 65536;
inline constexpr uint32_t kErrorPipeConnected = 535;             // ERROR_PIPE_CONNECTED
inline constexpr uint32_t kErrorNoData = 232;                    // ERROR_NO_DATA: the pipe is being closed
// The client opens for identification only: a server that squats on the name cannot act with the
// client's rights (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION).
inline constexpr uint32_t kClientIdentifyOnly = 0x00100000 | 0x00010000;

// The pipe's server runs under another account than this process.
inline constexpr base::Sentinel errPipeServerForeign{"канал обслуживает программа другой учётной записи"};
// Under which account the pipe's server runs could not be found out.
inline constexpr base::Sentinel errPipeServerUnknown{"не удалось узнать, чья программа обслуживает канал"};

// The current process's Windows session number.
base::Result<uint32_t> CurrentSessionID();

// The string form (S-1-5-...) of the current process's user SID.
base::Result<std::string> CurrentUserSID();
// The string SID of the user the process with this id runs as (its token's user).
base::Result<std::string> ProcessUserSID(uint32_t pid);

// The SDDL text of a pipe instance for the user `sid`: owned by the user, a protected access list
// that grants everything to the user, LocalSystem and Administrators and nothing to anyone else.
std::string pipeSecurity(const std::string& sid);

// A security descriptor allocated by the system (LocalFree).
class LocalDescriptor {
 public:
  LocalDescriptor() = default;
  explicit LocalDescriptor(PSECURITY_DESCRIPTOR d) : d_(d) {}
  LocalDescriptor(const LocalDescriptor&) = delete;
  LocalDescriptor& operator=(const LocalDescriptor&) = delete;
  LocalDescriptor(LocalDescriptor&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  LocalDescriptor& operator=(LocalDescriptor&& o) noexcept;
  ~LocalDescriptor();
  PSECURITY_DESCRIPTOR get() const { return d_; }

 private:
  PSECURITY_DESCRIPTOR d_ = nullptr;
};

// Parses SDDL text (revision 1) into a descriptor.
base::Result<LocalDescriptor> securityDescriptorFromSDDL(std::string_view sddl);

enum class pipeInstance { first, further };

// One server instance of the pipe `name`: duplex, byte stream, blocking, remote clients refused,
// unlimited instances, 64 KiB buffers, the descriptor of pipeSecurity for the current user. The
// first instance of a server fails (access denied) while any instance of that name exists.
base::Result<Handle> CreateNamedPipe(std::string_view name, pipeInstance which);

// Blocks until a client is connected to the instance (also when one connected before the call, and
// when that one has closed its end already: what it wrote is read from the instance, then the end of
// the stream).
base::Status ConnectNamedPipe(HANDLE server);

// Opens the pipe `name` for reading and writing, at once: no instance or all instances busy is an
// error straight away. Nothing here says whose program answers: see DialOwnUsersPipe.
base::Result<Handle> DialNamedPipe(std::string_view name);

// The id of the process that serves the pipe the client handle is connected to (the one that created
// the server's instance; GetNamedPipeServerProcessId).
base::Result<uint32_t> PipeServerProcessID(HANDLE client);
// The string SID of the user that process runs as, through the process's services (base/services.h)
// so that a unit test can put an answer of its own in its place; an error when it cannot be told
// (the process has ended, or it may not be asked).
base::Result<std::string> PipeServerUserSID(HANDLE client);
// DialNamedPipe, then the server's user compared with this process's: a server of another account
// (errPipeServerForeign) or one whose account cannot be told (errPipeServerUnknown) is refused, and
// the connection is closed before anything has been written to it or read from it.
base::Result<Handle> DialOwnUsersPipe(std::string_view name);
// The id of the process serving the pipe `name` now, found by dialling it and closing the connection
// at once (nothing is sent); an error when no instance can be opened.
base::Result<uint32_t> PipeHolderProcessID(std::string_view name);

// A connected pipe end with synchronous reads and writes; closing it closes the handle.
class PipeFile {
 public:
  PipeFile() = default;
  explicit PipeFile(Handle h) : h_(std::move(h)) {}
  // Reads up to n bytes; 0 when the other end has closed.
  base::Result<size_t> read(char* buf, size_t n);
  // Writes all of `data` with one call.
  base::Status write(std::string_view data);
  void close() { h_.reset(); }
  HANDLE get() const { return h_.get(); }
  explicit operator bool() const { return static_cast<bool>(h_); }

 private:
  Handle h_;
};

}  // namespace win

/*
 * Makes and opens the ends of a named pipe and finds out under which account the other end runs.
 * For a server, the user's SID is put into SDDL text, the text is parsed into a descriptor and the
 * descriptor goes into the pipe's creation; ConnectNamedPipe then waits on the handle that came
 * out. For a client, the dialled handle leads to the server's process id, that to the process's
 * token and the token to a SID, which is compared with this process's own. Failures come back as
 * error values built from the thread's last error, so that is read straight after the failing
 * call.
 */
#include "win/pipe.h"

#include <vector>

#include "base/services.h"
#include "base/text.h"
#include "win/procs.h"

namespace win {

// pipe.h writes these values out as plain numbers; the build stops here if one of them differs
// from the SDK's.
static_assert(kPipeAccessDuplex == PIPE_ACCESS_DUPLEX);
static_assert(kFirstPipeInstance == FILE_FLAG_FIRST_PIPE_INSTANCE);
static_assert(kPipeRejectRemoteClients == PIPE_REJECT_REMOTE_CLIENTS);
static_assert(kPipeUnlimitedInstances == PIPE_UNLIMITED_INSTANCES);
static_assert(kErrorPipeConnected == ERROR_PIPE_CONNECTED);
static_assert(kErrorNoData == ERROR_NO_DATA);
static_assert(kClientIdentifyOnly == (SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));

namespace {

// The token functions are needed only here.
const Proc<decltype(::OpenProcessToken)> pOpenProcessToken{L"advapi32.dll", "OpenProcessToken"};
const Proc<decltype(::GetTokenInformation)> pGetTokenInformation{L"advapi32.dll", "GetTokenInformation"};
const Proc<decltype(::ConvertSidToStringSidW)> pConvertSidToStringSidW{L"advapi32.dll",
                                                                              "ConvertSidToStringSidW"};
const Proc<decltype(::WaitNamedPipeW)> pWaitNamedPipeW{L"kernel32.dll", "WaitNamedPipeW"};
const Proc<decltype(::GetNamedPipeServerProcessId)> pGetNamedPipeServerProcessId{L"kernel32.dll",
                                                                                 "GetNamedPipeServerProcessId"};
const Proc<decltype(::OpenProcess)> pOpenProcess{L"kernel32.dll", "OpenProcess"};

// True when some instance of the pipe exists (listening or busy), without connecting to it.
bool pipeNameServed(const wchar_t* name) {
  // The wait is 1 ms because 0 would mean the default wait set by the pipe's server. Success means
  // that an instance is free right now.
  if (pWaitNamedPipeW(name, 1)) return true;
  DWORD code = GetLastError();
  // Only the codes for a missing or impossible name count as "not served". Others, such as the
  // timeout of a pipe whose instances are all busy, still prove that the name is taken.
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_BAD_PATHNAME && code != ERROR_INVALID_NAME;
}

// The thread's last error as an error value with the system's text.
base::Error lastError() {
  // The code is saved first, because fetching the message text makes further calls that may change
  // the thread's last error.
  DWORD code = GetLastError();
  return base::winError(code, base::systemMessage(code));
}

}  // namespace

LocalDescriptor& LocalDescriptor::operator=(LocalDescriptor&& o) noexcept {
  // Without this test a self-move would free the descriptor and leave the object empty.
  if (this != &o) {
    if (d_ != nullptr) fn::LocalFree(d_);
    d_ = o.d_;
    // Emptying the source leaves one owner, so the descriptor is freed once.
    o.d_ = nullptr;
  }
  return *this;
}

LocalDescriptor::~LocalDescriptor() {
  if (d_ != nullptr) fn::LocalFree(d_);
}

base::Result<uint32_t> CurrentSessionID() {
  DWORD session = 0;
  if (!fn::ProcessIdToSessionId(fn::GetCurrentProcessId(), &session)) return base::errorf("номер сеанса: {}", lastError());
  return static_cast<uint32_t>(session);
}

namespace {

// The string SID of the user of the process's token.
base::Result<std::string> tokenUserSID(HANDLE process) {
  HANDLE raw = nullptr;
  if (!pOpenProcessToken(process, TOKEN_QUERY, &raw)) return base::errorf("токен процесса: {}", lastError());
  // From here on the token is closed on every return path.
  Handle token(raw);
  DWORD need = 0;
  // This call has no buffer and is expected to fail; only the size it stores in `need` matters, so
  // its result is not looked at.
  pGetTokenInformation(token.get(), TokenUser, nullptr, 0, &need);
  if (need == 0) return base::errorf("учётная запись процесса: {}", lastError());
  std::vector<unsigned char> buf(need);
  if (!pGetTokenInformation(token.get(), TokenUser, buf.data(), need, &need)) {
    return base::errorf("учётная запись процесса: {}", lastError());
  }
  // The SID pointer inside TOKEN_USER points into `buf`, so the buffer has to live until the SID
  // has been converted.
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!pConvertSidToStringSidW(user->User.Sid, &text) || text == nullptr) {
    return base::errorf("SID учётной записи: {}", lastError());
  }
  std::string sid = base::narrow(text);
  // The system allocated this string; it has been copied into `sid` and can be freed.
  fn::LocalFree(text);
  return sid;
}

}  // namespace

// GetCurrentProcess gives a pseudo handle that needs no closing, so it is not wrapped in a Handle.
base::Result<std::string> CurrentUserSID() { return tokenUserSID(GetCurrentProcess()); }

base::Result<std::string> ProcessUserSID(uint32_t pid) {
  // The limited query right is enough to open the token, and it is granted for more processes than
  // the full one.
  Handle process(pOpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return base::errorf("процесс {}: {}", pid, lastError());
  return tokenUserSID(process.get());
}

std::string pipeSecurity(const std::string& sid) {
  // For the SID S-1-5-21-7 this gives
  // "O:S-1-5-21-7D:P(A;;GA;;;S-1-5-21-7)(A;;GA;;;SY)(A;;GA;;;BA)". The "D:" follows the SID
  // without a separator, and P keeps inherited entries out.
  return "O:" + sid + "D:P(A;;GA;;;" + sid + ")(A;;GA;;;SY)(A;;GA;;;BA)";
}

base::Result<LocalDescriptor> securityDescriptorFromSDDL(std::string_view sddl) {
  auto text = base::wideZ(sddl);
  if (!text) return base::errorf("права канала {}: {}", base::quote(sddl), text.error());
  PSECURITY_DESCRIPTOR d = nullptr;
  if (!fn::ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), SDDL_REVISION_1, &d, nullptr) ||
      d == nullptr) {
    return base::errorf("разобрать права канала: {}", lastError());
  }
  return LocalDescriptor(d);
}

base::Result<Handle> CreateNamedPipe(std::string_view name, pipeInstance which) {
  auto wname = base::wideZ(name);
  if (!wname) return base::errorf("имя канала {}: {}", base::quote(name), wname.error());
  std::string sid = TRY(CurrentUserSID());
  LocalDescriptor descriptor = TRY(securityDescriptorFromSDDL(pipeSecurity(sid)));
  // `sa` only points at the descriptor, so `descriptor` must stay alive until the pipe is created.
  // FALSE keeps child processes from inheriting the handle.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  // Not every pipe implementation honours the first-instance flag (Wine ignores it); a name that
  // already has an instance is refused the same way there, so a second server never shares it.
  if (which == pipeInstance::first && pipeNameServed(wname->c_str())) {
    // No call has failed here, so the error is built from the code itself; callers see the same
    // access-denied code as from the flag below.
    return base::errorf("создать канал {}: {}", name,
                        base::winError(ERROR_ACCESS_DENIED, base::systemMessage(ERROR_ACCESS_DENIED)));
  }
  // A further instance must not carry the flag: its creation would fail because the first one
  // exists.
  DWORD openMode = kPipeAccessDuplex | (which == pipeInstance::first ? kFirstPipeInstance : 0);
  // Byte stream, byte reads, blocking waits; the client is local (the game client of this session),
  // so connections from other machines are refused outright.
  DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | kPipeRejectRemoteClients;
  HANDLE h = fn::CreateNamedPipeW(wname->c_str(), openMode, pipeMode, kPipeUnlimitedInstances, kPipeBufferBytes,
                                  kPipeBufferBytes, 0, &sa);
  // CreateNamedPipeW reports failure as INVALID_HANDLE_VALUE, not null, so this is tested before a
  // Handle takes the value.
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return base::errorf("создать канал {}: {}", name, lastError());
  return Handle(h);
}

base::Status ConnectNamedPipe(HANDLE server) {
  if (fn::ConnectNamedPipe(server, nullptr)) return {};
  DWORD code = GetLastError();
  // A client that came and went before this call leaves a connection whose reads give what it wrote
  // and then the end of the stream: a client's leaving is no failure of the server.
  if (code == kErrorPipeConnected || code == kErrorNoData) return {};
  return base::errorf("ожидание клиента канала: {}", base::winError(code, base::systemMessage(code)));
}

base::Result<Handle> DialNamedPipe(std::string_view name) {
  auto wname = base::wideZ(name);
  if (!wname) return base::errorf("имя канала {}: {}", base::quote(name), wname.error());
  HANDLE h = fn::CreateFileW(wname->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             kClientIdentifyOnly, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return base::errorf("подключиться к каналу {}: {}", name, lastError());
  return Handle(h);
}

base::Result<uint32_t> PipeServerProcessID(HANDLE client) {
  ULONG pid = 0;
  if (!pGetNamedPipeServerProcessId(client, &pid)) return base::errorf("процесс сервера канала: {}", lastError());
  return static_cast<uint32_t>(pid);
}

base::Result<std::string> PipeServerUserSID(HANDLE client) {
  // A pipeServerUser function set in the services answers in place of the process lookup, and its
  // errors are passed on as they are.
  if (auto s = base::currentServices(); s->pipeServerUser) return s->pipeServerUser(client);
  return ProcessUserSID(TRY(PipeServerProcessID(client)));
}

base::Result<Handle> DialOwnUsersPipe(std::string_view name) {
  // `h` owns the connection, so each early return below also closes it.
  Handle h = TRY(DialNamedPipe(name));
  const std::string own = TRY(CurrentUserSID());
  auto server = PipeServerUserSID(h.get());
  if (!server) return base::errorf("{}: {}: {}", errPipeServerUnknown, name, server.error());
  // SIDs in string form compare exactly: the system writes them one way only.
  if (*server != own) return base::errorf("{}: {} (учётная запись {})", errPipeServerForeign, name, *server);
  return h;
}

base::Result<uint32_t> PipeHolderProcessID(std::string_view name) {
  Handle h = TRY(DialNamedPipe(name));
  // The id is read before `h` closes the connection on return; it holds for that moment only, as
  // the process may end afterwards.
  return PipeServerProcessID(h.get());
}

base::Result<size_t> PipeFile::read(char* buf, size_t n) {
  DWORD got = 0;
  // The cap keeps the cast to 32 bits from wrapping. For n = 4 GiB a bare cast would give 0, and a
  // read of 0 bytes looks like the end of the stream; here 1 GiB is asked for.
  DWORD want = static_cast<DWORD>(n > (1u << 30) ? (1u << 30) : n);
  if (!ReadFile(h_.get(), buf, want, &got, nullptr)) {
    DWORD code = GetLastError();
    // These codes mean that the other end is gone, which is the normal end of the stream and not
    // an error.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_HANDLE_EOF) return size_t(0);
    return base::winError(code, base::systemMessage(code));
  }
  return static_cast<size_t>(got);
}

base::Status PipeFile::write(std::string_view data) {
  DWORD put = 0;
  if (!WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), &put, nullptr)) return lastError();
  // Compared with the full size, so a partly accepted write is an error too. Some bytes may then
  // have been sent already, and repeating the call would send them twice.
  if (put != data.size()) return base::Error("канал принял не всю строку");
  return {};
}

}  // namespace win

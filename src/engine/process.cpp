#include "engine/process.h"

#include <windows.h>

#include "base/text.h"
#include "engine/handoff.h"
#include "win/handle.h"

namespace engine {

namespace {

base::Error callError(std::string_view call, DWORD code) {
  return base::winError(code, fmt::format("{}: {}", call, base::systemMessage(code)));
}

// The launcher's environment block without the self-update marker, as CreateProcessW takes it
// (UTF-16, each "name=value" ended by NUL, the whole ended by one more NUL).
std::wstring childEnvironment() {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  if (env == nullptr) return block;
  const std::wstring marker = base::wide(kSelfUpdateDoneVariable);
  for (const wchar_t* p = env; *p != L'\0';) {
    std::wstring_view entry(p);
    p += entry.size() + 1;
    // Names may begin with '=' (the per-drive directories "=C:=..."): the separator is the first '='
    // after the first character.
    size_t eq = entry.find(L'=', 1);
    std::wstring_view name = entry.substr(0, eq);
    if (base::equalFoldASCII(base::narrow(name), base::narrow(marker))) continue;
    block.append(entry);
    block.push_back(L'\0');
  }
  FreeEnvironmentStringsW(env);
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// An inheritable copy of a handle for the child; the null device when the handle is missing.
base::Result<win::Handle> inheritableCopy(HANDLE h, bool input) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return base::pathError("CreateFile", "NUL", GetLastError());
    return win::Handle(nul);
  }
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return callError("DuplicateHandle", GetLastError());
  }
  return win::Handle(dup);
}

bool needsQuotes(std::string_view arg) {
  if (arg.empty()) return true;
  return arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

base::Status runPayload(const payloadStart& start) {
  if (auto s = base::currentServices(); s->payload) return s->payload(start);
  return startPayloadProcess(start);
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');  // they stand before the closing quote
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote, without backslash rules: quote it plainly.
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : args) {
    line.push_back(' ');
    line += quoteWindowsArg(a);
  }
  return line;
}

base::Status startPayloadProcess(const payloadStart& start) {
  std::wstring app = TRY(base::wideZ(start.path));
  std::wstring cmd = TRY(base::wideZ(windowsCommandLine(start.path, start.args)));
  std::wstring dir = TRY(base::wideZ(start.workDir));
  std::wstring env = childEnvironment();

  win::Handle in, out, err;
  if (start.stdio == payloadStdio::inherit) {
    in = TRY(inheritableCopy(GetStdHandle(STD_INPUT_HANDLE), true));
    out = TRY(inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE), false));
    err = TRY(inheritableCopy(GetStdHandle(STD_ERROR_HANDLE), false));
  } else {
    in = TRY(inheritableCopy(nullptr, true));
    out = TRY(inheritableCopy(nullptr, false));
    err = TRY(inheritableCopy(nullptr, false));
  }

  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.get();
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  PROCESS_INFORMATION pi{};
  // Only the three copies above are inheritable: every other handle of the launcher is made without
  // inheritance.
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  if (!ok) return base::pathError("CreateProcess", start.path, GetLastError());
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  if (start.wait == payloadWait::detached) return {};

  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return callError("WaitForSingleObject", GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return callError("GetExitCodeProcess", GetLastError());
  if (code != 0) return base::Error(fmt::format("{} завершился с кодом {}", start.path, code));
  return {};
}

}  // namespace engine

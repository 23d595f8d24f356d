/*
 * Builds ingest addresses from a DSN and sends the launcher's own errors and start-up panics as
 * event envelopes. newLauncherReporter gathers the endpoint, release, user id and home folder;
 * report and reportPanic scrub the home folder out of the text, build an event and post it. For
 * start-up panics, guardLauncherPanics must run first on the thread to be watched: it stores the
 * environment and installs a handler that records return addresses, which reportStartupPanic later
 * turns into a stack on that same thread. An empty endpoint turns both kinds of report off.
 */
#include <windows.h>

#include <cctype>
#include <chrono>
#include <mutex>

#include "base/environment.h"
#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "model/env.h"
#include "model/installid.h"
#include "net/url.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/internal.h"

namespace diagnostics {

namespace {

constexpr auto kEventDeadline = std::chrono::seconds(5);

// Malformed escapes pass through as plain text: "%41%zz" becomes "A%zz".
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bytes are read as unsigned, so UTF-8 bytes from 0x80 up are valid input for isalnum and print as
// two hex digits. "a b&c" becomes "a+b%26c".
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Each code point lower-cased by itself, with the byte offset where it starts.
struct foldedRune {
  std::string lower;
  size_t offset;
  size_t size;
};
std::vector<foldedRune> foldRunes(std::string_view s) {
  std::vector<foldedRune> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    base::decodeRune(s, i, &n);
    std::string_view one = s.substr(i, n);
    bool ascii = n == 1 && static_cast<unsigned char>(one[0]) < 0x80;
    out.push_back({ascii ? base::asciiLower(one) : base::lowerUnicode(one), i, n});
    i += n;
  }
  return out;
}

// --- the start-up task's guard --------------------------------------------------------------------

std::mutex gGuardMu;
// Guarded by gGuardMu.
std::optional<launcherEnv> gGuardEnv;
// 0 means that no thread is guarded yet.
std::atomic<DWORD> gGuardThread{0};

// The return addresses of the last exception raised on the guarded thread. Written by the vectored
// handler without allocating (a hardware fault may have left the heap broken), read after the fact.
constexpr int kMaxFrames = 48;
void* gFrames[kMaxFrames];
std::atomic<int> gFrameCount{0};

constexpr DWORD kGCCThrow = 0x20474343;  // the code C++ throws are raised with

// Runs at the raise, before the stack unwinds, so the frames still show where the exception
// started. A later matching exception overwrites the frames of the one before.
LONG CALLBACK recordStack(EXCEPTION_POINTERS* info) {
  if (GetCurrentThreadId() != gGuardThread.load()) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  // Codes whose top hex digit is C count, such as 0xC0000005 (access violation); a breakpoint,
  // 0x80000003, does not.
  if (code == kGCCThrow || (code & 0xF0000000u) == 0xC0000000u) {
    // The 1 skips this handler's own frame.
    USHORT n = RtlCaptureStackBackTrace(1, kMaxFrames, gFrames, nullptr);
    gFrameCount.store(n);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// Returns "" for a DSN without a host, user or project. The user part is cut at ':' before
// decoding, so an escaped colon stays in the key. A path of "/7/" gives the project "7".
std::string minidumpEndpoint(std::string_view dsn) {
  auto u = net::parseURL(base::trimSpace(dsn));
  if (!u || u->host.empty() || !u->hasUser) return "";
  std::string user = u->user.substr(0, u->user.find(':'));
  std::string key = percentDecode(user);
  std::string project(base::trimLeft(base::trimRight(u->path, "/"), "/"));
  if (key.empty() || project.empty()) return "";
  return fmt::format("{}://{}/api/{}/minidump/?sentry_key={}", u->scheme, u->host, project, queryEscape(key));
}

// Swaps the last path step and keeps the query: "/api/7/minidump/?sentry_key=k" becomes
// "/api/7/envelope/?sentry_key=k".
std::string launcherEventEndpoint(std::string_view dsn) {
  std::string e = minidumpEndpoint(dsn);
  if (e.empty()) return "";
  size_t at = e.find("/minidump/?");
  return e.substr(0, at) + "/envelope/?" + e.substr(at + std::string_view("/minidump/?").size());
}

// The key is looked for as it is spelled in the endpoint, up to the next '&'. An endpoint without
// a key leaves the text unchanged.
std::string redactKey(std::string_view text, std::string_view endpoint) {
  size_t at = endpoint.find("sentry_key=");
  if (at == std::string_view::npos) return std::string(text);
  std::string_view key = endpoint.substr(at + std::string_view("sentry_key=").size());
  key = key.substr(0, key.find('&'));
  if (key.empty()) return std::string(text);
  return base::replaceAll(text, key, "<key>");
}

// Both ways give 32 hex digits: 16 random bytes, or the clock in nanoseconds padded with zeros.
std::string newEventID() {
  if (auto r = base::random16()) return base::hexLower(r->data(), r->size());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::now().time_since_epoch()).count();
  return fmt::format("{:032x}", static_cast<uint64_t>(ns));
}

std::string scrubHome(std::string_view text, std::string_view home) {
  std::string_view h = base::trimRight(base::trimSpace(home), "\\/");
  // An empty home would match everywhere with length 0, and the loop below would not advance.
  if (h.empty() || text.empty()) return std::string(text);
  const auto t = foldRunes(text);
  const auto f = foldRunes(h);
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    bool match = i + f.size() <= t.size();
    for (size_t k = 0; match && k < f.size(); ++k) match = t[i + k].lower == f[k].lower;
    if (match) {
      out += "%USERPROFILE%";
      i += f.size();
    } else {
      out.append(text.substr(t[i].offset, t[i].size));
      ++i;
    }
  }
  return out;
}

launcherReporter newLauncherReporter(const launcherEnv& env) {
  launcherReporter r;
  r.endpoint = launcherEventEndpoint(env.sentryEventsDSN);
  r.release = env.launcherVersion;
  r.environment = env.environment;
  r.userID = model::anonymousInstallID(env);
  if (auto home = base::getEnv("USERPROFILE")) r.home = *home;
  return r;
}

sentryEvent launcherReporter::event(const std::string& title, const std::string& value, const std::string& level,
                                    const base::Map<std::string>& extra) const {
  sentryEvent ev;
  ev.event_id = newEventID();
  ev.timestamp = base::formatRFC3339(base::now());
  ev.platform = "native";
  ev.level = level;
  ev.logger = "launcher";
  ev.release = release;
  ev.environment = environment;
  if (!userID.empty()) ev.user = sentryEventUser{userID};
  sentryExceptions ex;
  ex.values = std::vector<sentryExceptionValue>{{title, value}};
  ev.exception = ex;
  ev.extra = extra;
  return ev;
}

// Three lines: envelope header, item header, event. The length counts the bytes of the body
// without the closing newline, so the body is built first.
std::string sentryEnvelope(const sentryEvent& ev) {
  const std::string body = compactJSON(ev);
  return fmt::format("{{\"event_id\":{}}}\n{{\"type\":\"event\",\"length\":{}}}\n{}\n", base::quote(ev.event_id),
                     body.size(), body);
}

// Does not check the endpoint; report and reportPanic do that before calling. A failed post is
// neither retried here nor told to the caller.
void launcherReporter::send(const sentryEvent& ev) const {
  auto response = detail::post(std::chrono::steady_clock::now() + kEventDeadline, endpoint,
                               "application/x-sentry-envelope", sentryEnvelope(ev));
  if (response) (void)detail::drain(*response);
}

void launcherReporter::report(const std::string& title, const std::optional<base::Error>& err) const {
  if (endpoint.empty() || !err) return;
  send(event(title, scrubHome(err->message(), home), "error", {}));
}

void launcherReporter::reportPanic(const std::string& value, const std::string& stack) const {
  if (endpoint.empty()) return;
  base::Map<std::string> extra;
  extra["stack"] = scrubHome(stack, home);
  send(event(kTitlePanic, scrubHome(value, home), "fatal", extra));
}

// A later call moves the guard to its own thread and environment. The handler is added only when
// the old id was 0, so it is registered once.
void guardLauncherPanics(const launcherEnv& env) {
  {
    std::lock_guard lock(gGuardMu);
    gGuardEnv = env;
  }
  if (gGuardThread.exchange(GetCurrentThreadId()) == 0) AddVectoredExceptionHandler(1, recordStack);
}

// Prints module name and offset, which stay comparable when a module loads elsewhere: base 0x10000
// and address 0x11234 give "+0x1234".
std::string startupPanicStack() {
  const int n = gFrameCount.load();
  std::string out;
  for (int i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    std::string where;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(gFrames[i]), &mod)) {
      wchar_t name[MAX_PATH];
      DWORD len = GetModuleFileNameW(mod, name, MAX_PATH);
      std::string file = base::narrow(std::wstring_view(name, len));
      // Without a separator find_last_of gives npos, and npos + 1 is 0, so the whole name is kept.
      file = file.substr(file.find_last_of("\\/") + 1);
      where = fmt::format("{}+0x{:x}", file,
                          reinterpret_cast<uintptr_t>(gFrames[i]) - reinterpret_cast<uintptr_t>(mod));
    } else {
      where = fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(gFrames[i]));
    }
    out += fmt::format("#{} {}\n", i, where);
  }
  return out;
}

// Does nothing off the guarded thread. The environment is copied so that the lock is not held
// during the network call.
void reportStartupPanic(const std::string& what) {
  if (GetCurrentThreadId() != gGuardThread.load()) return;
  std::optional<launcherEnv> env;
  {
    std::lock_guard lock(gGuardMu);
    env = gGuardEnv;
  }
  if (!env) return;
  newLauncherReporter(*env).reportPanic(what, startupPanicStack());
}

}  // namespace diagnostics

// diagnostics: the reports that leave the machine and the journal of the minidump sender.
//
// - Telemetry: the counters of the state's "telemetry" section (counted by model/telemetry.h) sent as
//   one report per telemetry period to the client API's "reports" endpoint.
// - Crash texts: the game client's "cd*.tmp" failure texts, posted in batches to "crashes".
// - Minidumps: the client's crash dumps, uploaded one by one as multipart forms to the crash-report
//   ingestion service; every decision goes to the journal.
// - Launcher events: the launcher's own errors and a panic of the start-up task, as envelopes to the
//   same service.
// - The journal: "launcher.log" in the client data folder's "logs", written only by the minidump
//   sender.
//
// Uses the model's state file, install id and client API addresses, the shared HTTP client (net),
// and the registry primitives (the client's "Path" value). Senders may run on any task at the same time:
// the start-of-run flag and the two 900-second throttles are atomics taken by compare-and-swap, the
// journal has its own lock, and every state record reads the newest file, changes it and writes it
// back. Nothing here fails its caller or prints anything: problems become result words, state
// records or journal lines. The DSNs hold a key: it goes only into the request address that the
// service protocol needs, never into an error text, the journal or the state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "net/http.h"
#include "model/state_fwd.h"
#include "model/telemetry_counters.h"

namespace diagnostics {

using model::launcherEnv;
using model::launcherState;
using model::telemetryState;

// --- shared ------------------------------------------------------------------------------------------

// A report body as the services read it: compact JSON, HTML-safe escaping.
template <class T>
std::string compactJSON(const T& value) {
  return base::json::toText(value, base::json::Style::compact);
}

// The game client's data folder: the client registry key's "Path" value when set, else the roaming
// application data's Dunmere\zel2 (Dunmere\zel2-beta for the environment "beta").
base::Result<std::string> clientDataDir(const launcherEnv& env);
// The previous client's data folder: the same registry value, else Tavrin\zel27 in roaming data.
base::Result<std::string> legacyClientDataDir();

// Test hook: forgets the start-of-run flag and both throttle stamps.
void resetSendGuardsForTest();

// --- telemetry ---------------------------------------------------------------------------------------

// Counts a failed self-update under its code; a blank code counts nothing.
void noteTelemetrySelfUpdateFailure(telemetryState& t, const std::string& code, base::TimePoint now);

struct telemetryRepair {
  std::string target;
  int64_t count = 0;
  template <class V>
  void fields(V& v) {
    v("target", target);
    v("count", count);
  }
};

// The counters as sent: every counter written, an empty map or list left out.
struct telemetryReport : model::telemetryCountersOf<base::List<telemetryRepair>> {
  std::string install_id;
  std::string client_version;
  std::string launcher_version;
  std::string channel;
  std::string period_start;
  std::string period_end;
  template <class V>
  void fields(V& v) {
    v("install_id", install_id);
    v("client_version", client_version, base::omitEmpty);
    v("launcher_version", launcher_version, base::omitEmpty);
    v("channel", channel, base::omitEmpty);
    v("period_start", period_start);
    v("period_end", period_end);
    model::eachTelemetryCounter(
        [&]<class C>(const char* name, C& counter) {
          if constexpr (std::is_arithmetic_v<C>) {
            v(name, counter);
          } else {
            v(name, counter, base::omitEmpty);
          }
        },
        *this);
  }
};

// The state file read as it lies (nothing created, repaired or saved); ok false when it is missing,
// unreadable or not parsable.
std::pair<launcherState, bool> loadStateForTelemetry(const launcherEnv& env);
// "telemetry_period_minutes" above 0: that many minutes (at least one); else 24 hours.
base::Duration telemetryPeriodFor(const launcherState& state);
bool telemetryEmpty(const telemetryState& t);
telemetryReport buildTelemetryReport(const telemetryState& t, base::TimePoint now, const std::string& installID,
                                     const std::string& clientVersion, const std::string& launcherVersion,
                                     const std::string& channel);
// What an accepted report covered is subtracted; counts made meanwhile stay.
void telemetryAfterSend(telemetryState& t, const telemetryReport& sent, base::TimePoint now);
// An expired period: counters cleared, the drop counted.
void dropTelemetry(telemetryState& t, base::TimePoint now);
// Loads or creates the state, applies the change to its telemetry section and saves; silent.
void saveTelemetryState(const std::function<void(telemetryState&)>& change, const launcherEnv& env);
base::Status postTelemetryReport(net::steadyTime deadline, const std::string& endpoint, const telemetryReport& report);
// One attempt; the result word: "none", "expired", "not_due", "no_endpoint", "no_install_id",
// "failed" or "sent".
std::string sendTelemetryReport(base::TimePoint now, const launcherEnv& env);
// At most once per process.
void sendTelemetryAtStart(const launcherEnv& env);
void sendTelemetryIfDue(const launcherEnv& env);

// --- crash texts -------------------------------------------------------------------------------------

inline constexpr int kCrashFilesPerFolder = 40;
inline constexpr int kCrashDumpsPerRequest = 20;
inline constexpr size_t kCrashBodyLimit = 262'144;
inline constexpr int64_t kCrashFileLimit = 65'536;

struct crashDumpFile {
  std::string path;
  base::TimePoint modified;
  int64_t size = 0;
};

struct crashBatch {
  std::vector<crashDumpFile> files;
  std::string body;
};

struct crashDump {
  std::string captured_at;
  std::string text;
  template <class V>
  void fields(V& v) {
    v("captured_at", captured_at);
    v("text", text);
  }
};

struct crashReportRequest {
  std::string install_id;
  std::string channel;
  std::string client_version;
  std::string launcher_version;
  base::List<crashDump> dumps;
  template <class V>
  void fields(V& v) {
    v("install_id", install_id);
    v("channel", channel, base::omitEmpty);
    v("client_version", client_version, base::omitEmpty);
    v("launcher_version", launcher_version, base::omitEmpty);
    v("dumps", dumps);
  }
};

struct crashCollection {
  std::vector<crashDumpFile> files;  // newest first
  int skipped = 0;                   // empty or above the size limit
};

struct crashSendOutcome {
  int found = 0;
  int skipped = 0;
  int selected = 0;
  int deleted = 0;
  int pending = 0;
  std::string result;  // "none", "no_endpoint", "no_install_id", "failed", "partial", "sent"
  std::string error;
};

base::Result<std::string> crashDumpsDir(const launcherEnv& env);
base::Result<std::string> legacyCrashDumpsDir();
std::vector<std::string> crashDumpsDirs(const launcherEnv& env);
bool isCrashDumpName(std::string_view name);
base::Result<crashCollection> collectCrashDumps(const std::string& folder);
// Valid UTF-8 as it is; otherwise bytes from 0x80 read as Windows-1251 (0x98 as U+FFFD).
std::string crashDumpText(std::string_view bytes);
std::vector<crashBatch> crashBatches(const std::vector<crashDumpFile>& selected, const std::string& installID,
                                     const std::string& channel, const std::string& clientVersion,
                                     const std::string& launcherVersion);
base::Status postCrashBatch(net::steadyTime deadline, const std::string& endpoint, const std::string& body);
crashSendOutcome crashSendRun(const std::string& folder, const launcherEnv& env);
void noteCrashSendOutcome(const crashSendOutcome& outcome, base::TimePoint now, const launcherEnv& env);
crashSendOutcome sendCrashReportsFrom(const std::string& folder, base::TimePoint now, const launcherEnv& env);
// The 900-second throttle, then one attempt per crash folder.
void sendCrashReports(base::TimePoint now, const launcherEnv& env);
void sendCrashReportsAtStart(const launcherEnv& env);
void sendCrashReportsIfDue(const launcherEnv& env);

// --- launcher events ---------------------------------------------------------------------------------

struct sentryEventUser {
  std::string id;
  template <class V>
  void fields(V& v) {
    v("id", id);
  }
};

struct sentryExceptionValue {
  std::string type;
  std::string value;
  template <class V>
  void fields(V& v) {
    v("type", type);
    v("value", value);
  }
};

struct sentryExceptions {
  base::List<sentryExceptionValue> values;
  template <class V>
  void fields(V& v) {
    v("values", values);
  }
};

struct sentryEvent {
  std::string event_id;
  std::string timestamp;
  std::string platform;
  std::string level;
  std::string logger;
  std::string release;
  std::string environment;
  base::Map<std::string> tags;
  std::optional<sentryEventUser> user;
  std::optional<sentryExceptions> exception;
  base::Map<std::string> extra;
  template <class V>
  void fields(V& v) {
    v("event_id", event_id);
    v("timestamp", timestamp);
    v("platform", platform);
    v("level", level);
    v("logger", logger, base::omitEmpty);
    v("release", release, base::omitEmpty);
    v("environment", environment, base::omitEmpty);
    v("tags", tags, base::omitEmpty);
    v("user", user, base::omitEmpty);
    v("exception", exception, base::omitEmpty);
    v("extra", extra, base::omitEmpty);
  }
};

inline constexpr const char* kTitleSelfUpdate = "самообновление загрузчика";
inline constexpr const char* kTitleMinidumps = "отправка минидампов";
inline constexpr const char* kTitlePanic = "паника загрузчика";

// scheme://host/api/<project>/minidump/?sentry_key=<key>; "" for a DSN without host, key or project.
std::string minidumpEndpoint(std::string_view dsn);
// The same with "/envelope/?".
std::string launcherEventEndpoint(std::string_view dsn);
// 32 lower-case hexadecimal digits.
std::string newEventID();
// Every occurrence of the home folder (without regard to case) becomes %USERPROFILE%.
std::string scrubHome(std::string_view text, std::string_view home);
// Replaces the DSN key of an endpoint in a text, so that an error that quotes the request address
// does not carry the key.
std::string redactKey(std::string_view text, std::string_view endpoint);

struct launcherReporter {
  std::string endpoint;  // "" means events are off
  std::string release;
  std::string environment;
  std::string userID;
  std::string home;

  void report(const std::string& title, const std::optional<base::Error>& err) const;
  void reportPanic(const std::string& value, const std::string& stack) const;
  sentryEvent event(const std::string& title, const std::string& value, const std::string& level,
                    const base::Map<std::string>& extra) const;
  void send(const sentryEvent& ev) const;
};

launcherReporter newLauncherReporter(const launcherEnv& env);
// The three lines of an envelope that carries one event.
std::string sentryEnvelope(const sentryEvent& ev);

// The top-level guard. Armed on the start-up task once the run settings are built; from then on a
// panic that reaches the top of that task is reported by `reportStartupPanic` (the caller then ends
// the process as the defect it is). Only the arming thread counts: panics elsewhere are not reported
// here.
void guardLauncherPanics(const launcherEnv& env);
void reportStartupPanic(const std::string& what);
// The stack of the last exception thrown on the start-up task, module+offset per frame ("" when
// none was recorded).
std::string startupPanicStack();

// --- journal -----------------------------------------------------------------------------------------

inline constexpr uint64_t kJournalLimit = 1'048'576;

// <client data>\logs\launcher.log; none for a blank environment.
base::Result<std::string> launcherLogPath(const launcherEnv& env);
// Sets the journal path ("" switches the journal off).
void openJournal(const std::string& path);
void journalLine(std::string_view level, std::string_view message);
template <class... A>
void journalf(std::string_view level, fmt::format_string<A...> f, A&&... args) {
  journalLine(level, fmt::format(f, std::forward<A>(args)...));
}
void rotateJournalIfNeeded(const std::string& path, uint64_t lineSize);
// One line as written at that time (shown in local time) by that process, line feed included.
std::string journalText(base::TimePoint at, uint32_t pid, std::string_view level, std::string_view message);

// --- minidumps ---------------------------------------------------------------------------------------

inline constexpr int kMinidumpUploadsPerFolder = 5;
inline constexpr int64_t kMinidumpSizeLimit = 20'971'520;
inline constexpr size_t kMinidumpResponseLimit = 8'192;

struct minidumpFile {
  std::string path;
  base::TimePoint modified;
  int64_t size = 0;
};

struct minidumpDrop {
  std::string name;
  int64_t size = 0;
  std::string reason;  // "пуст", "велик", "стар"
  bool removed = false;
};

struct minidumpContext {
  uint32_t place = 0;
  int64_t server = 0;
  int64_t room = 0;
  uint32_t user = 0;
  uint32_t live_ms = 0;
  template <class V>
  void fields(V& v) {
    v("place", place);
    v("server", server);
    v("room", room);
    v("user", user);
    v("live_ms", live_ms);
  }
};

struct minidumpUser {
  std::string id;
  template <class V>
  void fields(V& v) {
    v("id", id, base::omitEmpty);
  }
};

struct minidumpEvent {
  std::string release;
  std::string environment;
  base::Map<std::string> tags;
  std::optional<minidumpUser> user;
  template <class V>
  void fields(V& v) {
    v("release", release, base::omitEmpty);
    v("environment", environment, base::omitEmpty);
    v("tags", tags, base::omitEmpty);
    v("user", user, base::omitEmpty);
  }
};

struct minidumpCollection {
  std::vector<minidumpFile> files;  // newest first
  std::vector<minidumpDrop> drops;  // in listing order
};

struct minidumpOutcome {
  int found = 0;
  int sent = 0;
  int removed = 0;
  int kept = 0;
  int pending = 0;
  std::vector<minidumpDrop> drops;
  std::string error;
};

base::Result<std::string> minidumpsDir(const launcherEnv& env);
base::Result<std::string> legacyMinidumpsDir(const launcherEnv& env);
bool isMinidumpName(std::string_view name);
std::string minidumpContextPath(std::string_view dumpPath);
void removeMinidump(const std::string& path);
std::optional<minidumpContext> readMinidumpContext(const std::string& dumpPath);
minidumpEvent buildMinidumpEvent(const std::string& release, const std::string& environment,
                                 const std::optional<minidumpContext>& context);
base::Result<minidumpCollection> collectMinidumps(const std::string& folder, base::TimePoint now);
// The multipart form of one upload: the body and its Content-Type.
std::pair<std::string, std::string> minidumpForm(const std::string& eventJSON, const std::string& fileName,
                                                 std::string_view dump, const std::string& boundary);
base::Status postMinidump(net::steadyTime deadline, const std::string& dumpPath, const std::string& endpoint,
                          const std::string& release, const std::string& environment);
std::string minidumpAcceptedID(std::string_view body);
minidumpOutcome sendMinidumpsFrom(const std::string& endpoint, const std::string& folder, const std::string& release,
                                  const std::string& environment, base::TimePoint now);
void recordMinidumpReport(const launcherEnv& env, const minidumpOutcome& outcome);
// The 900-second throttle (separate from the crash texts'), the journal, then each dump folder.
void sendMinidumps(base::TimePoint now, const launcherEnv& env);
void sendMinidumpsAtStart(const launcherEnv& env);
void sendMinidumpsIfDue(const launcherEnv& env);

}  // namespace diagnostics

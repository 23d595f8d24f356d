// model: the failure codes of an update run.
//
// Whatever fails in an update run is reduced to one of eleven fixed codes ("update_no_network",
// "update_disk_full", ...), recorded with its stage, message and time in the state's diagnostics,
// counted in the usage telemetry, and shown later as a Russian sentence. The state file, "status",
// the window and the telemetry share these codes, so the order of the classification rules is a
// contract: codes and sentences are an append-only list and rewording one is a protocol change.
//
// Uses the sentinels of model/errors.h and relsign, the Windows codes and kind marks that base::Error
// carries (net/http.h says which marks a transfer error gets), the state file and the telemetry
// counters.
//
// Threads: the classification is pure; the network flag it reads is the run's (model/run.h).
// The recording operations load, change and
// save the state each on their own copy; they never fail their caller (trouble goes to standard error
// for failed runs and is dropped for successful and declined ones).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/env_fwd.h"
#include "model/errors.h"
#include "model/state_fwd.h"
#include "relsign/relsign.h"

namespace model {

class updateRun;  // model/run.h

// --- codes and stages ------------------------------------------------------------------------------

// The gate stayed held by a game install.
inline constexpr std::string_view kUpdateBusy = "update_busy";
// A release signature is missing.
inline constexpr std::string_view kUpdateUnsigned = "update_unsigned";
// A release signature does not verify.
inline constexpr std::string_view kUpdateBadSignature = "update_bad_signature";
// No connection to the update server.
inline constexpr std::string_view kUpdateNoNetwork = "update_no_network";
// No connection, and the system proxy could not be determined (the request went direct).
inline constexpr std::string_view kUpdateProxyUnresolved = "update_proxy_unresolved";
// A package download was refused by the server.
inline constexpr std::string_view kUpdateServerRejected = "update_server_rejected";
// A downloaded or staged package is not what the manifest promised.
inline constexpr std::string_view kUpdatePackageBroken = "update_package_broken";
// The disk (or the system's resources) ran full.
inline constexpr std::string_view kUpdateDiskFull = "update_disk_full";
// Files are held by another program or not accessible.
inline constexpr std::string_view kUpdateFilesBusy = "update_files_busy";
// The update channel lacks packages the run needs.
inline constexpr std::string_view kUpdateChannelBroken = "update_channel_broken";
// Anything else.
inline constexpr std::string_view kUpdateFailed = "update_failed";

inline constexpr std::string_view kStagePlan = "plan";
inline constexpr std::string_view kStageDownload = "download";
inline constexpr std::string_view kStageStaging = "staging";
inline constexpr std::string_view kStageActivate = "activate";
// The window's update check (timed or asked for from the tray); not counted as a run.
inline constexpr std::string_view kStageCheck = "check";

// The sentence of a code ("" for a code that is not one of the eleven).
std::string_view failureCodeSentence(std::string_view code);
// The sentence of a stage ("" for a stage that is not one of the five).
std::string_view failureStageSentence(std::string_view stage);

// --- the channel failure ---------------------------------------------------------------------------

// The error of a broken update channel: its text is the whole message, and its causes are
// errChannelBroken and, when given, the cause, so a classification sees through it to the cause.
base::Error channelFailure(std::string text, std::optional<base::Error> cause = std::nullopt);

// channelFailure with a formatted text; the arguments are printed as they are (an error argument is
// printed by its message and is not kept as a cause: pass the cause as the first argument for that).
template <class... A>
base::Error newChannelFailure(std::optional<base::Error> cause, fmt::format_string<const A&...> f, const A&... args) {
  return channelFailure(fmt::format(f, args...), std::move(cause));
}

// --- classification --------------------------------------------------------------------------------

// The chain holds Windows error 112, 39 or 1450.
bool diskFullError(const base::Error& err);
// The chain holds Windows error 32, 33, 1224 or 5, and not error 2.
bool fileBusyError(const base::Error& err);
// A request that got no response (connection, name resolution, TLS, proxy, redirects, time-outs), or a
// network-layer error such as a time-out while reading a body, provided no plain operating-system
// error of a file or a broken-off body read is in the chain. An address that does not parse is no
// network failure: such an error counts only by what it wraps.
bool isNetworkFailure(const base::Error& err);
bool isNetworkFailure(const std::optional<base::Error>& err);

// The code of an error by the fixed rule order; "" for no error.
std::string classifyUpdateFailure(const std::optional<base::Error>& err);

// A refused secure connection: the chain holds one of WinHTTP's codes of the secure channel and its
// certificate checks (ERROR_WINHTTP_SECURE_*).
bool secureChannelFailure(const base::Error& err);

// --- answers that are not what was asked for ---------------------------------------------------------

// What a request asked for.
enum class expectedAnswer { releaseList, package };
// The cause an error gets when a server answered with something else than it was asked for (what
// does not parse as a release list; a body that cannot be the package's): the server ("host:port"
// of the request's address) and whether the answer was a web page (a network's sign-in page, as a
// rule). The error's own text (the parser's words, the sizes) is for the state; the player reads
// what the mark says.
base::Error wrongAnswerMark(expectedAnswer expected, std::string server, bool webPage);
struct wrongAnswer {
  expectedAnswer expected = expectedAnswer::releaseList;
  std::string server;
  bool webPage = false;
};
std::optional<wrongAnswer> wrongAnswerIn(const base::Error& err);
// "host:port" of the first http(s) address in the text, as written and without user information;
// "" when there is none.
std::string serverIn(std::string_view text);

// What went wrong with a request, as the user reads it in the interface language: the server
// (host and port of the first address in the text, never its query) and what happened (refused,
// broken off, no answer in time, the status it answered, not reachable, a refused secure connection
// and, where Windows said, why; a proxy the request could not reach is named as the proxy, never the
// server behind it, and one the request went through beside the server), a proxy's own answer (it
// asks for a sign-in, it refused the request), or an answer that was not what was asked for. An
// error of no request gives its own text without address queries. An error whose text names no
// address (a status the manifest request got) takes the server from requestURL.
std::string requestFailureForUser(const base::Error& err, std::string_view requestURL = {});

// A failure as the user reads it, on standard error and in the window: a network failure of a
// request (isNetworkFailure), a proxy's own answer and an answer that was not what was asked for in
// the interface's words (requestFailureForUser), put in place of that request's part of the text;
// any other error by its own text. The state keeps the whole text either way.
std::string failureForUser(const base::Error& err);

// --- recording ---------------------------------------------------------------------------------------

// Classifies the error, records code, stage, message and time in the diagnostics, counts the run
// (except for the stage "check") and saves. A network failure seen earlier in the run turns
// "update_failed" and "update_channel_broken" into "update_no_network"; a noted proxy trouble turns
// "update_no_network" into "update_proxy_unresolved" and is appended to the message whatever the code.
// No error: nothing happens. A failure outside any run (a check, a window that could not be made)
// has no earlier failures to go by.
// The proxy trouble is the run's (updateRun::proxyTroubleSeen).
void noteUpdateRunFailure(std::string_view stage, const std::optional<base::Error>& err, const launcherEnv& env,
                          const updateRun& run);
void noteUpdateRunFailure(std::string_view stage, const std::optional<base::Error>& err, const launcherEnv& env);
// Forgets the last failure (the self-update diagnostics stay) and counts a successful run.
void clearUpdateRunFailure(const launcherEnv& env);
// A run that went through on the cached release list because the check with the server failed:
// recorded with stage "check" and the code of the check's error ("update_no_network" for anything
// that is neither a signature nor a proxy matter: the list could not be had), counted as a run with
// that code, so that "status" and the window say so until a check succeeds. The proxy trouble is the
// run's. A run that reached the server after all (updateRun::serverReached) and ended well records
// no such failure: engine's settleUpdateRun clears the last one instead.
void noteCachedListRun(const base::Error& err, const launcherEnv& env, const updateRun& run);
// Counts a run that the user declined; the diagnostics stay.
void noteUpdateRunDeclined(const launcherEnv& env);

// --- the recorded failure, as "status" prints it -----------------------------------------------------

struct statusFailure {
  std::string code;
  std::string stage;
  std::string text;  // "<stage sentence>: <code sentence>"
  std::string message;
  std::string at;
  template <class V>
  void fields(V& v) {
    v("code", code);
    v("stage", stage);
    v("text", text);
    v("message", message);
    v("at", at);
  }
};

// None when the state records no failure code.
std::optional<statusFailure> statusFailureFrom(const launcherState& state);

}  // namespace model

// model: the release manifest, the server's statement about one client channel.
//
// The record and its JSON form, parsing with the signature checks (every package entry with the
// release key, then the channel decision with the decision key, all through
// relsign::RequireAndVerify), the freshness of the signed decision, the request URL, the fetch, the
// order of the three sources (a local file, the server, the cache file beside the state) and the
// launcher notice of the latest server fetch.
//
// No manifest is held between calls: every load reads its source anew, and every file read goes
// through readManifestJSON, so signatures are verified on every read. Only the launcher notice of the
// latest successful server fetch stays in memory, in the record of the run that loaded it (model/run.h).
//
// Uses the shared HTTP client (net/http.h), the state file (read as it lies for the request, through
// ensureState for the freshness check) and relsign. Errors are base::Error values passed on unchanged
// apart from the wrappings named below.
//
// Threads: loading has no lock of its own; callers on different threads make their own requests and
// own their copies (a manifestFetchAhead hands its one result to the thread that made it). The run's
// record guards its notice (written by the loading thread, read by the window thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "model/env_fwd.h"
#include "model/state_fwd.h"

namespace net {
class proxyTroubleNote;  // net/proxy.h
}  // namespace net

namespace model {

class updateRun;  // model/run.h

// --- the record --------------------------------------------------------------------------------------

struct releaseManifestVersion {
  std::string version;  // signed within the decision
  std::string status;   // signed within the decision
  bool is_recommended = false;
  bool is_default_choice = false;
  std::string release_date;
  std::string minimum_launcher_version;
  base::List<std::string> package_ids;
  base::Map<std::string> release_notes;  // language code -> text
  base::List<std::string> starter_game_candidates;
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("status", status);
    v("is_recommended", is_recommended);
    v("is_default_choice", is_default_choice);
    v("release_date", release_date);
    v("minimum_launcher_version", minimum_launcher_version);
    v("package_ids", package_ids);
    v("release_notes", release_notes);
    v("starter_game_candidates", starter_game_candidates, base::omitEmpty);
  }
};

// One package entry; package_id, module_id, version, filename, size and sha256 (lower-cased) are
// signed by the entry's own signature.
struct releaseManifestPackage {
  std::string package_id;
  std::string module_id;
  std::string package_type;
  std::string version;
  std::string filename;
  std::string url;
  int64_t size = 0;
  int64_t installed_size = 0;
  std::string sha256;
  std::string signature;
  base::List<std::string> dependencies;
  std::string install_root;
  bool restart_required = false;
  bool optional = false;
  template <class V>
  void fields(V& v) {
    v("package_id", package_id);
    v("module_id", module_id);
    v("package_type", package_type);
    v("version", version);
    v("filename", filename);
    v("url", url);
    v("size", size);
    v("installed_size", installed_size, base::omitEmpty);
    v("sha256", sha256);
    v("signature", signature);
    v("dependencies", dependencies);
    v("install_root", install_root);
    v("restart_required", restart_required);
    v("optional", optional);
  }
};

// The signed channel decision.
struct releaseDecision {
  int64_t sequence = 0;    // must not go below the highest one seen
  std::string expires_at;  // RFC 3339; blank: no end
  std::string signature;
  template <class V>
  void fields(V& v) {
    v("sequence", sequence);
    v("expires_at", expires_at);
    v("signature", signature);
  }
};

// A notice that the launcher itself is outdated. Nothing of it is signed.
struct launcherNotice {
  std::string code;  // "outdated" has texts of its own
  std::string version;
  std::string download_url;  // may hold "{lang}"; a notice without a usable one is not shown
  std::string text;
  template <class V>
  void fields(V& v) {
    v("code", code);
    v("version", version, base::omitEmpty);
    v("download_url", download_url);
    v("text", text, base::omitEmpty);
  }
};

struct releaseManifest {
  int64_t schema_version = 0;
  std::string generated_at;
  std::string product;
  std::string channel;
  std::string client_version_status;
  std::string minimum_allowed_version;
  std::string recommended_version;
  std::string default_version_choice;
  int64_t notify_interval_hours = 0;
  int64_t notify_interval_minutes = 0;
  int64_t telemetry_period_minutes = 0;
  std::optional<bool> local_dumps;  // absent: not stated (differs from false)
  base::List<releaseManifestVersion> available_versions;
  base::List<releaseManifestPackage> packages;
  std::optional<releaseDecision> decision;
  std::optional<launcherNotice> launcher_notice;
  template <class V>
  void fields(V& v) {
    v("schema_version", schema_version);
    v("generated_at", generated_at);
    v("product", product);
    v("channel", channel);
    v("client_version_status", client_version_status);
    v("minimum_allowed_version", minimum_allowed_version);
    v("recommended_version", recommended_version);
    v("default_version_choice", default_version_choice);
    v("notify_interval_hours", notify_interval_hours);
    v("notify_interval_minutes", notify_interval_minutes, base::omitEmpty);
    v("telemetry_period_minutes", telemetry_period_minutes, base::omitEmpty);
    v("local_dumps", local_dumps, base::omitEmpty);
    v("available_versions", available_versions);
    v("packages", packages);
    v("decision", decision, base::omitEmpty);
    v("launcher_notice", launcher_notice, base::omitEmpty);
  }
};

// --- parsing and signatures --------------------------------------------------------------------------

// A server answer larger than this is refused (a manifest is a few hundred KiB).
inline constexpr uint64_t kManifestBodyLimit = 16ull << 20;

// Decodes the bytes, checks every signature (packages first, then the decision), then the names
// (checkManifestNames).
base::Result<releaseManifest> parseReleaseManifest(std::string_view bytes);
// Every version text (of available_versions and of the packages) and every module id, trimmed and
// not blank, must be one plain name, since each becomes a directory or file name: a signed
// "x/../y" would otherwise install into another version's directory. The first that is not fails
// the manifest, naming the text.
base::Status checkManifestNames(const releaseManifest& manifest);
// Each package entry, in list order, with the release keys: a missing signature is ErrUnsigned
// "(пакет <id>)", a failing one "пакет <id>: <error>".
base::Status verifyManifestSignatures(const releaseManifest& manifest);
// The decision, when there is one, with the decision keys: missing is ErrUnsigned "(решение канала)",
// failing "решение канала: <error>".
base::Status verifyManifestDecision(const releaseManifest& manifest);
// Reads a whole manifest file and parses it (the cache, a version's manifest.json, a local file).
base::Result<releaseManifest> readManifestJSON(const std::string& path);

// --- freshness ---------------------------------------------------------------------------------------

// Empty: the decision is accepted; otherwise the reason it is refused.
using decisionRejection = std::string;
// The refusal of a manifest without a decision once the stand has accepted one
// (update_policy.decision_required).
inline constexpr std::string_view kDecisionMissing = "у манифеста нет подписанного решения канала, а канал их подписывает";
// Without a decision: accepted, unless the stand requires one. With one: channel, then sequence
// (against update_policy.highest_decision_sequence), then expiry (in whole seconds, any year of
// RFC 3339).
decisionRejection checkDecisionFreshness(base::TimePoint now, const releaseManifest& manifest, const launcherEnv& env,
                                         const launcherState& state);

// --- the request -------------------------------------------------------------------------------------

// The installed client version as the state file on disk says (active, else last successful); "" when
// the file is missing or unreadable. Also used by the reports.
std::string installedVersionForRequest(const launcherEnv& env);
// manifestURL with "version", "launcher", "channel" and "install_id" set in its query (empty values
// left out, other keys kept, keys sorted); an unparsable URL unchanged.
std::string manifestRequestURL(const launcherEnv& env);
// The whole manifest request, body included, must end within this (16 MiB take seconds at any real
// speed). Tests shorten it with ZEL27_TEST_MANIFEST_DEADLINE_MS (read once; only smaller values).
inline constexpr std::chrono::milliseconds kManifestRequestDeadline{60'000};
std::chrono::milliseconds manifestRequestDeadline();
// GET of the request URL within manifestRequestDeadline(); only 200 is an answer, and only one that
// parses as a release list (else the error carries model/failures.h's wrongAnswerMark, and says
// whether a web page answered: a network's sign-in page, as a rule). A proxy's own answer (it asks for
// a sign-in, it refused) carries the proxy's mark. Trouble choosing the proxy goes to the note given
// (the run's; none: it is not noted).
base::Result<releaseManifest> fetchManifest(const launcherEnv& env, const std::shared_ptr<net::proxyTroubleNote>& trouble);

// --- sources -----------------------------------------------------------------------------------------

// <root>\state\manifest-cache.json
std::string manifestCachePath(const std::string& root);
// -manifest-file is given (not blank).
bool manifestFromLocalFile(const launcherEnv& env);

struct manifestLoad {
  releaseManifest manifest;
  // The local file path, the configured manifest URL (without the added query) or the cache path.
  std::string source;
  bool fromServer = false;
  bool fromCache = false;
  // The server fetch failed for a network reason and the cache served instead. A server answer that
  // failed for any other reason (a status, a bad signature, a body too large) is not a network failure
  // even though the cache served.
  bool fetchNetworkFailure = false;
  // The server fetch failed (for any reason) and the cache served: the fetch's error, and when the
  // cache file was last written (unix seconds; 0 when unknown). The run says so: the list it used may
  // be out of date.
  std::optional<base::Error> fetchError;
  int64_t cachedAtUnix = 0;
};

// The local file (no fallback); else the server, falling back to the cache file on any failure (the
// fetch error is then kept in fetchError, with the cache's time); else the cache file. The fetch's
// proxy trouble goes to the note given.
base::Result<manifestLoad> loadManifestSource(const launcherEnv& env, const std::shared_ptr<net::proxyTroubleNote>& trouble);
// The entry point for every caller: loadManifestSource, then, unless the manifest is a local file, the
// decision's freshness against the state (from viewState; an empty state when that fails). A refusal
// fails with "манифест отвергнут: <reason>", from the server and from the cache alike. Given a run,
// a manifest from the server replaces the run's launcher notice (none clears it) before the freshness
// check; one from the cache or a local file leaves it as it was.
base::Result<manifestLoad> loadManifestFrom(const launcherEnv& env);
base::Result<manifestLoad> loadManifestFrom(const launcherEnv& env, updateRun& run);
inline base::Result<manifestLoad> loadManifest(const launcherEnv& env) { return loadManifestFrom(env); }

// The manifest source loaded on a task of its own while the run does other work, for the plan of the
// same run: the run's record holds it (updateRun::startManifestFetch), and the first load given that
// record with the same sources (local file, URL, data root, channel, launcher version) takes the
// result, waiting for it; every other load reads its source anew. Only the source is loaded ahead:
// loadManifestFrom checks the decision's freshness when the result is taken. A result not taken is
// dropped, and the destructor waits for the task (no longer than the load it replaces would have).
class manifestFetchAhead {
 public:
  // trouble: the run's proxy trouble note, which the fetch's request carries.
  manifestFetchAhead(const launcherEnv& env, std::shared_ptr<net::proxyTroubleNote> trouble);
  ~manifestFetchAhead();
  manifestFetchAhead(const manifestFetchAhead&) = delete;
  manifestFetchAhead& operator=(const manifestFetchAhead&) = delete;

  // The result for a load of env's sources (once), else none. One thread at a time.
  std::optional<base::Result<manifestLoad>> take(const launcherEnv& env);

 private:
  // A copy of the settings, held apart so that this header needs only their declaration.
  const std::unique_ptr<const launcherEnv> env_;
  const std::shared_ptr<net::proxyTroubleNote> trouble_;
  std::optional<base::Result<manifestLoad>> result_;  // written by the task, read after joining it
  std::thread task_;
  bool taken_ = false;
};

// Whether a load, failed or not, counts as a network failure for the run: a failed load by its error,
// a successful one when the server could not be reached and the cache served. The plan sets the run's
// flag (networkFailureSeen, model/run.h) from this.
bool manifestLoadSawNetworkFailure(const base::Result<manifestLoad>& load);

// Writes the parsed record (not the server's bytes) to the cache file, atomically.
base::Status saveManifestCache(const std::string& root, const releaseManifest& manifest);

// --- the launcher notice -----------------------------------------------------------------------------

// The trimmed download address with every "{lang}" replaced by the interface language ("en" when
// none); "" without a notice or without an https address.
std::string launcherNoticeDownloadURL(const std::optional<launcherNotice>& notice);
struct launcherNoticeText {
  std::string headline;
  std::string detail;
};
// The texts of the final buttons' notice; both empty when the notice is not to be shown. installed is
// the launcher's own build version.
launcherNoticeText launcherNoticeTexts(const std::optional<launcherNotice>& notice, const std::string& installed);

}  // namespace model

// delivery: the package download, and its progress reports to the run's sink.
//
// The download step fetches every queued package that is not in the package store yet, one after the
// other in queue order: it resumes a partial file with a range request, restarts from the first byte
// when the server sends the whole file (or cannot serve the range, or serves another one), holds an
// optional speed limit by sleeping between chunks, and moves an archive into the store only after its
// size and SHA-256 matched the signed entry. A partial file that can never become the archive (larger
// than the archive, or complete with the wrong digest) is deleted, so the next run starts afresh; an
// answer that cannot be the archive (a web page, a whole file of another size) is never written.
// The state is saved after every item, so an interrupted run leaves an exact record.
//
// What a server sends is bounded by what was signed: a body is never read beyond the rest of the
// archive's signed size (one byte more shows the excess, which fails the item and deletes the
// partial file), an answer whose Content-Length or Content-Range promises more is refused before its
// body, and a server that delivers less than 1 KiB/s over a minute of waiting fails the transfer as a
// network failure (our own speed limit never counts against it).
//
// Memory per transfer is two copy buffers (64 KiB each under a speed limit, 1 MiB without), whatever
// the archive's size: the archive is streamed to disk and hashed in the same pass, each block by the
// thread that writes it, a worker of the transfer that runs one block behind the network reads; after
// a resume the part kept from earlier is hashed first (read once). Nothing is read back at the end.
//
// Uses the shared HTTP client (net/http.h), the state file, the plan's store checks (delivery/plan.h),
// the archive locks and claims (delivery/lock.h), the failure flags (model/failures.h) and the
// telemetry counters. The step runs on the thread that runs the update; progress reports go to the
// sink of the run's record (model/run.h) on that thread too. Errors are base::Error values with the
// program's own texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "model/env_fwd.h"
#include "model/run.h"
#include "net/http.h"
#include "model/state_fwd.h"

namespace delivery {

// --- progress ------------------------------------------------------------------------------------------

// A run's reports go to the sink of its record (model::updateRun::setProgressHook).
using progressUpdate = model::progressUpdate;
using progressReporter = model::progressReporter;

// Passes a call on only when at least 200 ms have passed since the last call it passed, or since it
// was made; for an empty function it returns one that does nothing.
std::function<void(int64_t)> throttleProgress(std::function<void(int64_t)> fn);

// --- one package ---------------------------------------------------------------------------------------

struct downloadRunItemResult {
  std::string package_id;
  std::string module_id;
  std::string state;
  int64_t resume_from_bytes = 0;
  int64_t bytes_downloaded = 0;
  int64_t bytes_total = 0;
  std::string package_path;
  template <class V>
  void fields(V& v) {
    v("package_id", package_id);
    v("module_id", module_id);
    v("state", state);
    v("resume_from_bytes", resume_from_bytes);
    v("bytes_downloaded", bytes_downloaded);
    v("bytes_total", bytes_total);
    v("package_path", package_path);
  }
};

// What "download" prints.
struct downloadRunResult {
  int64_t processed_count = 0;
  int64_t verified_count = 0;
  int64_t failed_count = 0;
  std::string throttle_mode;
  int64_t throttle_kbps = 0;
  base::List<downloadRunItemResult> items;
  std::string state_path;
  template <class V>
  void fields(V& v) {
    v("processed_count", processed_count);
    v("verified_count", verified_count);
    v("failed_count", failed_count);
    v("throttle_mode", throttle_mode);
    v("throttle_kbps", throttle_kbps);
    v("items", items);
    v("state_path", state_path);
  }
};

// The copy buffer under a speed limit, and so the limit's granularity; without a limit the copy reads
// in larger pieces (fewer calls into the HTTP stack per byte).
inline constexpr size_t kDownloadChunk = 64 * 1024;
inline constexpr size_t kUnlimitedChunk = 1024 * 1024;

// An open package response; restart: the partial file must be emptied first (the body starts at byte 0).
struct downloadStream {
  net::httpResponse response;
  bool restart = false;
};

// GET of the URL from the offset ("Range: bytes=<offset>-" when above 0). 200 restarts; 206 is taken
// only when its Content-Range starts at the offset; a 416 or a 206 for another range sends the
// request again from byte 0. Any other status fails (errServerRejected) with at most the first 512
// bytes of the body, and with the proxy's mark when the proxy answered itself. Trouble choosing the
// proxy goes to the note given (the run's).
base::Result<downloadStream> openDownloadStream(std::string_view url, int64_t offset,
                                                const std::shared_ptr<net::proxyTroubleNote>& trouble);

using byteSource = std::function<base::Result<size_t>(char* buf, size_t n)>;
using byteSink = std::function<base::Status(std::string_view data)>;

struct copyOutcome {
  int64_t copied = 0;
  std::optional<base::Error> error;
};

// Copies until the source ends (in 64 KiB chunks under a limit, else up to 1 MiB), calling progress
// with the bytes copied so far; with a limit above 0 (KiB per second) it sleeps whenever it is ahead
// of the average since its start. It reads into two buffers in turn: the block dest was given last
// stays untouched until dest's next call, so a sink may still be writing it while the next is read;
// when the source ends or fails, dest is called once more with an empty block (its error counts
// when the copy had none), and the buffers go only after that call returned.
copyOutcome copyWithThrottle(const byteSink& dest, const byteSource& src, int64_t limitKBPS,
                             const std::function<void(int64_t)>& progress);

// The slowest a server may be: kMinServerBytesPerSecond on average over any window of
// serverRateWindow() spent waiting for it (time inside reads only, so neither our speed limit nor
// our writes count). Tests shorten the window with ZEL27_TEST_DOWNLOAD_RATE_WINDOW_MS.
inline constexpr int64_t kMinServerBytesPerSecond = 1024;
inline constexpr std::chrono::milliseconds kServerRateWindow{60'000};
std::chrono::milliseconds serverRateWindow();

class serverRateGuard {
 public:
  explicit serverRateGuard(std::chrono::milliseconds window);
  // One read that waited this long for got bytes; a failure once a whole window of waiting brought
  // less than the minimum (Kind::network | Kind::timeout, naming the URL).
  base::Status note(std::chrono::steady_clock::duration waited, size_t got, std::string_view url);

 private:
  struct sample {
    std::chrono::steady_clock::duration waited{};
    int64_t bytes = 0;
  };
  std::chrono::milliseconds window_;
  std::chrono::steady_clock::duration waited_{};
  int64_t bytes_ = 0;
  std::deque<sample> samples_;  // at most about 33: one per 1/32 of the window
};

// Another launcher (the other environment's, as a rule) holds the archive's lock and its partial
// file has stood still for packageWriterStall(): a local collision, never the channel's fault.
inline constexpr base::Sentinel errPackageBusy{"пакет сейчас загружает другой загрузчик"};

// How long a download waits for another launcher's work on the same archive while that one's partial
// file does not grow (its own transfer fails after a minute below 1 KiB/s, so a live writer shows
// growth well within this). Tests shorten it with ZEL27_TEST_PACKAGE_WAIT_MS.
inline constexpr std::chrono::milliseconds kPackageWriterStall{180'000};
std::chrono::milliseconds packageWriterStall();

// Fetches one item into its partial file and moves it to package_path after the size and SHA-256
// checks. progress (may be empty) gets the bytes now in the partial file, at most every 200 ms.
// Everything from the look into the store to the move happens under the archive's lock
// (delivery/lock.h); while another launcher holds it, this one waits and reports that launcher's
// partial file, and then takes the finished archive from the store, or carries on from the partial
// file where the other gave up or was killed. The archive is claimed for this run on success.
// An answer that cannot be the package (a web page, or a whole file of another length than the signed
// one: a network's sign-in page, as a rule) fails before a byte of it is written, with
// model/failures.h's wrongAnswerMark, and leaves a partial file from before as it was. The requests
// carry the run's proxy trouble note.
base::Result<downloadRunItemResult> downloadPackage(int64_t limitKBPS, const std::function<void(int64_t)>& progress,
                                                    const model::downloadItem& item, const model::updateRun& run);

// --- the step ----------------------------------------------------------------------------------------

// The second step of an update run. An item the plan found in the store counts as there only when
// its archive still is, with the signed size (it is claimed for the run then); otherwise it is
// fetched again. The step fails when a package
// of the plan's target version did not arrive (the target is then not staged): for a required target
// with the text "не удалось поставить требуемую версию ...". The target is not marked unbuildable for
// that: the channel has it, only its packages did not come this time. A package that failed for a
// local reason (another launcher's hold on it, a file held open elsewhere) says nothing about the
// channel and is returned as it is. The target is the run's plan (model::planOf); the report is one
// downloadRunResult.
base::Result<model::stepReport> download(const model::launcherEnv& env, model::updateRun& run);
// The command "download": the step after a plan of an earlier process (the state's), its report
// printed.
base::Status runDownload(const model::launcherEnv& env);
// The download of a module or language install: the queue as runDownload fetches it, without the
// update target's checks (the install judges its own packages, and its failure is never the update's).
// Its progress and a network failure go to the install's record.
base::Status runModuleDownload(const model::launcherEnv& env, model::updateRun& run);

}  // namespace delivery

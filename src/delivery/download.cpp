#include "delivery/download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "base/test_settings.h"
#include "base/text.h"
#include "base/time.h"
#include "base/winpath.h"
#include "model/args.h"
#include "model/env.h"
#include "model/errors.h"
#include "model/failures.h"
#include "delivery/lock.h"
#include "delivery/plan.h"
#include "model/policy.h"
#include "model/state.h"
#include "model/state_downloads.h"
#include "model/state_telemetry.h"
#include "model/store.h"
#include "model/telemetry.h"

namespace delivery {

// Durations here (the speed limit, the 200 ms rule, transfer seconds) are measured on the steady
// clock: they compare moments of this process, never times that are written or shown.
using steady = std::chrono::steady_clock;

// --- progress ------------------------------------------------------------------------------------------

std::function<void(int64_t)> throttleProgress(std::function<void(int64_t)> fn) {
  if (!fn) return [](int64_t) {};
  auto last = std::make_shared<steady::time_point>(steady::now());
  return [fn = std::move(fn), last](int64_t n) {
    const auto now = steady::now();
    if (now - *last < std::chrono::milliseconds(200)) return;
    *last = now;
    fn(n);
  };
}

// --- the stream ----------------------------------------------------------------------------------------

namespace {

constexpr size_t kRejectedBodyPrefix = 512;

// The positions of a "bytes a-b/n" Content-Range; -1 for each that is absent or unreadable (n may
// be "*").
struct contentRange {
  int64_t first = -1, last = -1, complete = -1;
};

contentRange parseContentRange(const std::optional<std::string>& header) {
  contentRange out;
  if (!header) return out;
  std::string_view v = base::trimSpace(*header);
  if (!base::hasPrefixFold(v, "bytes")) return out;
  v = base::trimSpace(v.substr(5));
  auto number = [](std::string_view t) -> int64_t {
    t = base::trimSpace(t);
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
    auto n = base::parseDecimal(t);
    return n ? *n : -1;
  };
  const size_t dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0) return out;
  out.first = number(v.substr(0, dash));
  const size_t slash = v.find('/', dash);
  out.last = number(v.substr(dash + 1, slash == std::string_view::npos ? std::string_view::npos : slash - dash - 1));
  if (slash != std::string_view::npos) out.complete = number(v.substr(slash + 1));
  return out;
}

base::Error rejected(net::httpResponse& response) {
  std::string head;
  if (auto prefix = response.readPrefix(kRejectedBodyPrefix)) head = std::move(*prefix);
  response.close();
  // The proxy answered itself (it wants a sign-in, it refused): the player has to see to the proxy.
  if (auto refusal = net::proxyRefusal(response)) {
    return base::errorf("{}: ответ прокси-сервера {}: {}", model::errServerRejected, *refusal,
                        base::serverRefusal(response.status(), base::trimSpace(head)));
  }
  return base::errorf("{}: {}", model::errServerRejected,
                      base::serverRefusal(response.status(), base::trimSpace(head)));
}

base::Result<net::httpResponse> sendFrom(std::string_view url, int64_t offset,
                                         const std::shared_ptr<net::proxyTroubleNote>& trouble) {
  net::httpRequest request;
  request.method = "GET";
  request.url = std::string(url);
  if (offset > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
  request.proxyTrouble = trouble;
  return net::sharedHTTPClient().send(request);
}

}  // namespace

base::Result<downloadStream> openDownloadStream(std::string_view url, int64_t offset,
                                                const std::shared_ptr<net::proxyTroubleNote>& trouble) {
  net::httpResponse response = TRY(sendFrom(url, offset, trouble));
  const int code = response.statusCode();
  if (code == 200) return downloadStream{std::move(response), offset > 0};
  if (code == 206) {
    const auto header = response.header("Content-Range");
    if (const int64_t first = parseContentRange(header).first; first >= 0 && first == offset) {
      return downloadStream{std::move(response), false};
    }
    if (offset == 0) {
      response.close();
      return base::errorf("{}: статус {}: диапазон {} не с начала файла", model::errServerRejected, response.status(),
                          base::quote(header.value_or("")));
    }
  }
  if (code == 206 && offset > 0 && !response.header("Content-Range")) {
    // A 206 without its range is most often a head cut short: when not a byte follows, the transfer
    // broke, and the partial file stays for the next run.
    char probe = 0;
    if (auto got = response.read(&probe, 1); !got) return got.error();
  }
  if ((code == 206 || code == 416) && offset > 0) {
    // The server cannot serve the rest the partial file asks for (it holds other bytes, or more
    // than the archive has): fetch the whole archive instead.
    response.close();
    downloadStream fresh = TRY(openDownloadStream(url, 0, trouble));
    fresh.restart = true;
    return fresh;
  }
  return rejected(response);
}

// --- copying -------------------------------------------------------------------------------------------

copyOutcome copyWithThrottle(const byteSink& dest, const byteSource& src, int64_t limitKBPS,
                             const std::function<void(int64_t)>& progress) {
  const auto start = steady::now();
  const size_t chunk = limitKBPS > 0 ? kDownloadChunk : kUnlimitedChunk;
  // Two buffers in turn: the block dest was given stays as it is while the next one is read, and
  // dest hears of the end (an empty block) before the buffers go.
  auto bufs = std::make_unique<char[]>(2 * chunk);
  copyOutcome out;
  auto end = [&] {
    if (auto last = dest({}); !last && !out.error) out.error = last.error();
    return out;
  };
  for (size_t turn = 0;; turn ^= 1) {
    char* buf = bufs.get() + turn * chunk;
    auto n = src(buf, chunk);
    if (!n) {
      out.error = n.error();
      return end();
    }
    if (*n == 0) return end();
    if (auto written = dest(std::string_view(buf, *n)); !written) {
      out.error = written.error();
      return out;
    }
    out.copied += static_cast<int64_t>(*n);
    if (progress) progress(out.copied);
    if (limitKBPS > 0) {
      // The limit is an average since the start: a slow start lets the transfer catch up.
      const double due = static_cast<double>(out.copied) / (static_cast<double>(limitKBPS) * 1024.0);
      const auto dueAt = start + std::chrono::nanoseconds(static_cast<int64_t>(due * 1e9));
      const auto now = steady::now();
      if (now < dueAt) std::this_thread::sleep_for(dueAt - now);
    }
  }
}

// --- one package ---------------------------------------------------------------------------------------

namespace {

// Writes the body to the partial file and feeds it to the digest on a thread of its own, one block
// behind the reading: while the calling thread waits for the next block from the network, the last
// one goes to disk and into the digest, both on this one thread, in the order the blocks came.
class blockWriter {
 public:
  blockWriter(base::fs::File& file, base::Sha256& hash) : file_(file), hash_(hash) {}
  blockWriter(const blockWriter&) = delete;
  blockWriter& operator=(const blockWriter&) = delete;
  ~blockWriter() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // Hands a block over once the one before it is done (the caller may then reuse that one's memory);
  // an empty block only waits for that. The error of an earlier block stops everything after it.
  base::Status submit(std::string_view block) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !job_; });
    if (error_) return *error_;
    if (block.empty()) return {};
    job_ = block;
    cv_.notify_all();
    return {};
  }
  int64_t written() const { return written_.load(); }

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return job_.has_value() || closing_; });
      // Closing comes after the last block was taken back: a block still handed over then belongs to
      // a buffer that is gone.
      if (closing_) return;
      const std::string_view block = *job_;
      lock.unlock();
      base::Status s = file_.write(block);
      if (s) hash_.update(block);
      lock.lock();
      if (s) {
        written_ += static_cast<int64_t>(block.size());
      } else if (!error_) {
        error_ = s.error();
      }
      job_.reset();
      cv_.notify_all();
    }
  }

  base::fs::File& file_;
  base::Sha256& hash_;
  std::mutex m_;
  // A plain condition variable and a flag of our own: a wait that a stop token ends can miss that
  // stop with this toolchain's thread library, and the writer would never be joined.
  std::condition_variable cv_;
  std::optional<std::string_view> job_;  // guarded by m_
  std::optional<base::Error> error_;     // guarded by m_
  bool closing_ = false;                 // guarded by m_
  std::atomic<int64_t> written_{0};
  std::thread worker_{[this] { run(); }};  // last: starts when the rest exists
};

base::Status removeIfPresent(const std::string& path) {
  auto removed = base::fs::removeFile(path);
  if (!removed && !base::fs::isNotFound(removed.error())) return removed.error();
  return {};
}

std::string mebibytes(uint64_t bytes) { return fmt::format("{:.1f} МиБ", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

// The volume filled up under the download (another program wrote, or the plan's figures were short).
// The partial file goes: it could not be completed here, and its bytes are the last the volume has
// for the state, the other programs and the player. The error names the package and the space.
base::Error diskFullDuringDownload(const model::downloadItem& item, const base::Error& cause) {
  const bool removed = removeIfPresent(item.partial_path).has_value();
  const std::string dir = base::winpath::dir(item.partial_path);
  auto free = base::fs::freeSpace(dir);
  const std::string freeText = free ? mebibytes(*free) : std::string("?");
  return base::errorf("пакет {} ({}) не поместился на диск, свободно {} на томе с {}{}: {}", item.package_id,
                      mebibytes(static_cast<uint64_t>(std::max<int64_t>(item.bytes_total, 0))), freeText, dir,
                      removed ? ", недокачанная часть удалена" : "", cause);
}

base::Error sizeMismatch(const model::downloadItem& item, std::string_view what, int64_t got) {
  return base::errorf("{}: size mismatch for {}: {} {} want {}", archive::errPackageBroken, item.package_id, what, got,
                      item.bytes_total);
}

// What the answer promises beyond the signed size, before a byte of its body is read: a body longer
// than the rest of the archive, or a range of a larger file.
base::Status checkAnnouncedSize(const model::downloadItem& item, const downloadStream& stream, int64_t bodyStart) {
  if (item.bytes_total < 1) return {};
  if (const int64_t length = stream.response.contentLength(); length >= 0 && length > item.bytes_total - bodyStart) {
    return sizeMismatch(item, "server announces", bodyStart + length);
  }
  if (stream.response.statusCode() == 206) {
    const contentRange range = parseContentRange(stream.response.header("Content-Range"));
    if (range.last >= item.bytes_total) return sizeMismatch(item, "server announces", range.last + 1);
    if (range.complete > item.bytes_total) return sizeMismatch(item, "server announces", range.complete);
  }
  return {};
}

// An answer that cannot be the package's bytes (a network's sign-in page, as a rule): a web page, or
// a whole file of another length than the signed one. Refused before a byte of it is written, so that
// no such body is kept for a resume; a partial file from before stays as it was.
base::Status checkAnswerIsPackage(const model::downloadItem& item, const downloadStream& stream, int64_t offset) {
  const net::httpResponse& r = stream.response;
  const bool page = net::webPageType(r.headers());
  const bool whole = stream.restart || offset == 0;
  const int64_t length = r.contentLength();
  const bool otherLength = whole && item.bytes_total >= 1 && length >= 0 && length != item.bytes_total;
  if (!page && !otherLength) return {};
  const std::string type = r.header("Content-Type").value_or("");
  return base::errorf("{}: ответ {} на запрос пакета {} — не пакет: {}, {}, {} байт, а в пакете {}", archive::errPackageBroken,
                      model::wrongAnswerMark(model::expectedAnswer::package, model::serverIn(item.url), page),
                      item.package_id, r.status(), type.empty() ? "без Content-Type" : base::quote(type), length,
                      item.bytes_total);
}

}  // namespace

serverRateGuard::serverRateGuard(std::chrono::milliseconds window) : window_(window) { samples_.push_back({}); }

base::Status serverRateGuard::note(steady::duration waited, size_t got, std::string_view url) {
  waited_ += waited;
  bytes_ += static_cast<int64_t>(got);
  if (waited_ - samples_.back().waited >= window_ / 32) samples_.push_back({waited_, bytes_});
  // Keep the newest sample that lies a whole window back, and everything after it.
  while (samples_.size() > 1 && samples_[1].waited <= waited_ - window_) samples_.pop_front();
  const sample& first = samples_.front();
  if (waited_ - first.waited < window_) return {};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(window_).count();
  if ((bytes_ - first.bytes) * 1000 >= kMinServerBytesPerSecond * ms) return {};
  return base::Error(fmt::format("чтение ответа {}: сервер отдаёт меньше {} байт/с за {}", base::quote(url),
                                 kMinServerBytesPerSecond, base::formatDuration(window_)))
      .withKind(base::Kind::network)
      .withKind(base::Kind::timeout);
}

static_assert(kPackageWriterStall == base::kTestPackageWait.standard);
std::chrono::milliseconds packageWriterStall() { return base::testSettings()->packageWait; }

namespace {

constexpr uint32_t kSharingViolation = 32;  // ERROR_SHARING_VIOLATION

// Owns the archive's lock. While another launcher holds it (it fetches or checks the same archive)
// this one waits, passing that writer's progress (the partial file's size) on, for as long as the
// partial file keeps changing; a holder whose file stood still for packageWriterStall() ends the
// wait as busy. A lock that cannot be made at all is passed over: the partial file, opened without
// write sharing, still keeps a second writer out.
base::Result<packageLock> lockArchive(const model::downloadItem& item, const std::function<void(int64_t)>& progress) {
  packageLock lock(packageLockName(base::winpath::dir(item.package_path), base::winpath::base(item.package_path)));
  if (!lock.usable() || lock.take(std::chrono::milliseconds(0))) return lock;
  const auto stall = packageWriterStall();
  const auto slice = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(200), stall);
  auto tick = throttleProgress(progress);
  int64_t seen = currentPartialSize(item.partial_path).value_or(0);
  auto stillSince = steady::now();
  while (!lock.take(slice)) {
    const int64_t now = currentPartialSize(item.partial_path).value_or(seen);
    if (now != seen) {
      seen = now;
      stillSince = steady::now();
    }
    tick(now);
    if (steady::now() - stillSince >= stall) {
      return base::errorf("{}: {}, и его файл {} не меняется уже {}", errPackageBusy, item.package_id,
                          base::quote(item.partial_path), base::formatDuration(stall))
          .withWinCode(kSharingViolation);
    }
  }
  return lock;
}

}  // namespace

static_assert(kServerRateWindow == base::kTestDownloadRateWindow.standard);
std::chrono::milliseconds serverRateWindow() { return base::testSettings()->downloadRateWindow; }

base::Result<downloadRunItemResult> downloadPackage(int64_t limitKBPS, const std::function<void(int64_t)>& progress,
                                                    const model::downloadItem& item, const model::updateRun& run) {
  // An archive that nothing can check would be installed as whatever the server sent.
  if (!usablePackageDigest(item.sha256)) return packageWithoutDigest(item.package_id, item.sha256);

  downloadRunItemResult r;
  r.package_id = item.package_id;
  r.module_id = item.module_id;
  r.package_path = item.package_path;

  const packageLock lock = TRY(lockArchive(item, progress));
  if (auto whole = verifyPackageFile(item.package_path, item.bytes_total, item.sha256); whole && *whole) {
    (void)claimPackage(item.package_path);
    r.state = kItemVerified;
    r.resume_from_bytes = item.bytes_total;
    r.bytes_downloaded = item.bytes_total;
    r.bytes_total = item.bytes_total;
    return r;
  }

  TRY(base::fs::mkdirAll(base::winpath::dir(item.partial_path)));
  TRY(base::fs::mkdirAll(base::winpath::dir(item.package_path)));
  int64_t offset = TRY(currentPartialSize(item.partial_path));
  if (item.bytes_total >= 1 && offset > item.bytes_total) {
    // More bytes than the archive has: nothing after them can make it right.
    TRY(removeIfPresent(item.partial_path));
    offset = 0;
  }

  downloadStream stream = TRY(openDownloadStream(item.url, offset, run.proxyTrouble()));
  TRY(checkAnswerIsPackage(item, stream, offset));
  TRY(checkAnnouncedSize(item, stream, stream.restart ? 0 : offset));
  if (stream.restart) {
    TRY(removeIfPresent(item.partial_path));
    offset = 0;
  }

  // The digest is taken from the bytes as they are written, after the part an earlier run kept: what
  // counts is what the file holds, and nothing is read back at the end but that part.
  base::Sha256 hash;
  if (offset > 0) {
    const uint64_t kept = TRY(base::hashFileInto(hash, item.partial_path));
    if (kept != static_cast<uint64_t>(offset)) {
      return base::errorf("часть пакета {} изменилась во время загрузки: {} байт вместо {}", item.package_id, kept,
                          offset);
    }
  }
  // Neither opening shares writes: a second writer that the lock did not keep out fails here as busy.
  // A writer killed a moment ago can still hold the file while its process ends, after its lock has
  // passed on, and a scanner may be reading it: both openings wait a few seconds for a held file.
  base::fs::File file = TRY(offset > 0 ? base::fs::File::appendExclusive(item.partial_path)
                                       : base::fs::File::create(item.partial_path));

  // Never more than the rest of the signed size: one byte beyond it is read only to see that the
  // server sends too much, and is not written.
  const bool bounded = item.bytes_total >= 1;
  const int64_t room = bounded ? item.bytes_total - offset : 0;
  int64_t delivered = 0;
  bool excess = false;
  serverRateGuard rate(serverRateWindow());
  auto source = [&](char* buf, size_t n) -> base::Result<size_t> {
    if (bounded) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), room - delivered + 1));
    const auto began = steady::now();
    const size_t got = TRY(stream.response.read(buf, n));
    TRY(rate.note(steady::now() - began, got, item.url));
    if (bounded && delivered + static_cast<int64_t>(got) > room) {
      excess = true;
      return sizeMismatch(item, "got", offset + delivered + static_cast<int64_t>(got));
    }
    delivered += static_cast<int64_t>(got);
    return got;
  };
  copyOutcome copied;
  {
    blockWriter writer(file, hash);
    auto tick = throttleProgress(progress);
    copied = copyWithThrottle([&](std::string_view block) { return writer.submit(block); }, source, limitKBPS,
                              [&](int64_t) { tick(writer.written() + offset); });
  }
  stream.response.close();
  // The archive is named by its digest below, and the store takes a file of that name for its content:
  // the bytes are on the disk before the name is.
  if (!copied.error) {
    if (auto flushed = file.flush(); !flushed) copied.error = flushed.error();
  }
  if (copied.error) {
    (void)file.close();
    // A server that sends more than the archive has would only do it again from here.
    if (excess) (void)removeIfPresent(item.partial_path);
    if (model::diskFullError(*copied.error)) return diskFullDuringDownload(item, *copied.error);
    return *copied.error;
  }
  TRY(file.close());
  const base::fs::FileInfo info = TRY(base::fs::stat(item.partial_path));
  const int64_t size = static_cast<int64_t>(info.size);
  if (bounded && size != item.bytes_total) return sizeMismatch(item, "got", size);
  if (hash.hexDigest() != model::packageDigestName(item.sha256)) {
    // A complete file with the wrong bytes cannot be resumed into the right one.
    (void)removeIfPresent(item.partial_path);
    return base::errorf("{}: sha256 mismatch for {}", archive::errPackageBroken, item.package_id);
  }
  TRY(base::fs::rename(item.partial_path, item.package_path, base::fs::Replace::yes));
  (void)claimPackage(item.package_path);

  r.state = kItemVerified;
  r.resume_from_bytes = offset;
  r.bytes_downloaded = size;
  r.bytes_total = std::max(size, item.bytes_total);
  return r;
}

// --- the step ----------------------------------------------------------------------------------------

namespace {

struct queueRun {
  model::loadedState loaded;
  downloadRunResult out;
  std::optional<base::Error> firstFailure;
  std::optional<base::Error> localCollision;  // the first failure that was no fault of the channel
};

// A failure that lies with this computer, not with the channel: another launcher's hold on the
// archive, or a file of the store held open elsewhere.
bool localCollision(const base::Error& err) { return base::is(err, errPackageBusy) || model::fileBusyError(err); }

// What the plan found in the store may have gone since (another environment's cleanup): an item
// counts as verified only while its archive lies there with the signed size, and from here on it is
// claimed for the run. Any other item is queued again, to be fetched (or found) by the download.
void confirmVerifiedItems(std::vector<model::downloadItem>& items) {
  for (auto& item : items) {
    if (item.state != kItemVerified) continue;
    auto held = claimPackage(item.package_path);
    if (held && (item.bytes_total < 1 || *held == item.bytes_total)) continue;
    if (held) releasePackageClaim(item.package_path);
    item.state = std::string(kItemQueued);
    const auto partial = currentPartialSize(item.partial_path);
    item.bytes_downloaded = partial && *partial > 0 ? *partial : 0;
  }
}

// Fetches every item of the queue that is not verified yet, saving the state after each.
base::Result<queueRun> downloadQueue(const model::launcherEnv& env, model::updateRun& record) {
  model::loadedState loaded = TRY(model::ensureState(env));
  model::launcherState& state = loaded.state;
  if (env.args->throttleKBPS >= 0) applyThrottleSettings(*state.downloads, env.args->throttleKBPS);
  const int64_t limit = state.downloads->throttle_kbps;

  auto& items = state.downloads->items;
  confirmVerifiedItems(items);
  const int64_t total = remainingDownloadBytes(items);
  const int count = static_cast<int>(items.size());
  int64_t done = 0, fetched = 0, fromCache = 0;
  double seconds = 0;
  std::optional<base::Error> firstFailure, collision;

  downloadRunResult out;
  out.items.markSet();
  auto stamp = [] { return base::formatRFC3339(base::now()); };

  for (int i = 0; i < count; ++i) {
    model::downloadItem& item = items[i];
    record.reportProgress({model::progressStage::download(), done, total, item.module_id, i + 1, count});

    if (item.state == kItemVerified) {
      out.items.push_back({item.package_id, item.module_id, std::string(kItemVerified), item.bytes_downloaded,
                           item.bytes_downloaded, item.bytes_total, item.package_path});
      fromCache += item.bytes_total;
      ++out.verified_count;
      continue;
    }

    item.state = kItemDownloading;
    item.updated_at = stamp();
    item.error_message.clear();
    TRY(model::saveState(env.rootDir, state));
    const int64_t before = TRY(currentPartialSize(item.partial_path));
    const int64_t expected = std::max<int64_t>(0, item.bytes_total - item.bytes_downloaded);
    const int64_t doneBefore = done;
    const int64_t knownBefore = item.bytes_downloaded;
    const std::string module = item.module_id;

    auto tick = [&, doneBefore, knownBefore, expected, module, i](int64_t inFile) {
      const int64_t growth = inFile - knownBefore;
      progressUpdate u{model::progressStage::download(), 0, total, module, i + 1, count};
      if (expected > 0) {
        u.Done = doneBefore + std::clamp<int64_t>(growth, 0, expected);
      } else {
        u.Done = doneBefore + std::max<int64_t>(growth, 0);
        u.Total = std::max(u.Total, u.Done);
      }
      record.reportProgress(u);
    };

    const auto began = steady::now();
    auto result = downloadPackage(limit, tick, item, record);
    const double elapsed = std::chrono::duration<double>(steady::now() - began).count();

    if (result) {
      item.state = kItemVerified;
      item.bytes_downloaded = result->bytes_downloaded;
      item.bytes_total = result->bytes_total;
      item.updated_at = stamp();
      item.error_message.clear();
      model::clearDiagnostic(state);
      TRY(model::saveState(env.rootDir, state));
      fetched += std::max<int64_t>(0, result->bytes_downloaded - result->resume_from_bytes);
      // Bytes of a package came from the server: the run reached it, whatever its manifest request met.
      if (result->bytes_downloaded > result->resume_from_bytes) record.noteServerReached();
      done += expected;
      seconds += elapsed;
      ++out.verified_count;
      out.items.push_back(*result);
      continue;
    }

    const base::Error& err = result.error();
    if (auto after = currentPartialSize(item.partial_path)) {
      done += std::clamp<int64_t>(*after - item.bytes_downloaded, 0, expected);
      fetched += std::max<int64_t>(0, *after - before);
      seconds += elapsed;
    }
    if (model::isNetworkFailure(err)) record.setNetworkFailureSeen(true);
    item.state = kItemFailed;
    item.error_message = err.message();
    item.updated_at = stamp();
    TRY(model::saveState(env.rootDir, state));
    out.items.push_back({item.package_id, item.module_id, std::string(kItemFailed), before, item.bytes_downloaded,
                         item.bytes_total, item.package_path});
    ++out.failed_count;
    if (!firstFailure) firstFailure = err;
    if (!collision && localCollision(err)) collision = err;
  }

  if (fetched > 0 || fromCache > 0) {
    model::noteTelemetryTraffic(*state.telemetry, fetched, fromCache, base::now(), seconds);
    TRY(model::saveState(env.rootDir, state));
  }

  record.reportProgress({model::progressStage::download(), done, total, "", count, count});

  out.processed_count = count;
  out.throttle_mode = state.downloads->throttle_mode;
  out.throttle_kbps = state.downloads->throttle_kbps;
  out.state_path = loaded.path;
  return queueRun{std::move(loaded), std::move(out), std::move(firstFailure), std::move(collision)};
}

}  // namespace

base::Status runDownload(const model::launcherEnv& env) {
  model::updateRun record;
  return model::printReport(download(env, record));
}

base::Result<model::stepReport> download(const model::launcherEnv& env, model::updateRun& record) {
  queueRun run = TRY(downloadQueue(env, record));
  // A version is installed only whole: one package that did not arrive fails the step, and the
  // staging that follows never lays out a version with files missing. The channel still lists the
  // version, so it is not marked unbuildable: a refused or broken-off package is a failed update,
  // told as one, and the next run fetches what is missing.
  const model::planOutcome plan = model::planOf(record, env);
  const std::string target = base::trimmed(plan.Decision.Version);
  const std::string reason = model::incompleteVersionReason(target, run.loaded.state);
  if (reason.empty()) return model::jsonReport(run.out);
  // Another launcher's hold on a package says nothing about the channel: the failure is classified
  // by its own cause (files busy), not as a broken channel.
  if (run.localCollision) return base::errorf("не удалось поставить версию {}: {}", target, *run.localCollision);
  if (plan.Decision.Requirement == model::kRequirementRequired) {
    return model::newChannelFailure(run.firstFailure, "не удалось поставить требуемую версию {}: {}", target, reason);
  }
  return model::newChannelFailure(run.firstFailure, "не удалось поставить версию {}: {}", target, reason);
}

base::Status runModuleDownload(const model::launcherEnv& env, model::updateRun& run) {
  queueRun queue = TRY(downloadQueue(env, run));
  return base::writeJSON(queue.out);
}

}  // namespace delivery

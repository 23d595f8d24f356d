#include "archive/archive.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/winpath.h"

namespace archive {

namespace {

constexpr uint32_t kErrorPathNotFound = 3;  // ERROR_PATH_NOT_FOUND

// A description of tens of thousands of files stays far below this; the cap keeps a damaged or
// hostile "package.json" (a deflate bomb) from exhausting memory.
constexpr uint64_t kMetadataLimit = uint64_t(64) << 20;

std::string slashKey(std::string_view p) {
  std::string k(p);
  for (char& c : k) {
    if (c == '\\') c = '/';
  }
  return k;
}

// Decodes the first JSON value of the text; what follows it is not looked at.
base::Result<packageMetadata> decodeMetadata(std::string_view text) {
  return base::json::fromTextPrefix<packageMetadata>(text);
}


// Puts written files on the disk (FlushFileBuffers) and closes them on threads of its own, while the
// caller writes the next ones: what an extraction returns is recorded as installed afterwards, and a
// power cut must not keep that record and lose the data. Several threads, because a flush waits for
// the disk and the file system commits the flushes that wait together at once. finish() waits for
// every file handed over and returns the first error; the destructor waits too.
class Flusher {
 public:
  static constexpr int kThreads = 4;

  Flusher() {
    for (int i = 0; i < kThreads; ++i) workers_.emplace_back([this] { run(); });
  }
  ~Flusher() { (void)finish(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  void add(base::fs::File file) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(file));
      ++pending_;
    }
    cv_.notify_one();
  }

  // Waits until every file handed over is closed (a file written again must be free to be opened).
  void drain() {
    std::unique_lock lock(m_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

  base::Status finish() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(m_);
    if (error_) return *error_;
    return {};
  }

 private:
  void run() {
    while (true) {
      base::fs::File file;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        file = std::move(queue_.front());
        queue_.pop_front();
      }
      base::Status s = file.flush();
      (void)file.close();
      std::lock_guard lock(m_);
      if (!s && !error_) error_ = s.error();
      if (--pending_ == 0) idle_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  size_t pending_ = 0;  // handed over and not yet closed
  std::deque<base::fs::File> queue_;
  std::optional<base::Error> error_;
  bool done_ = false;
  std::vector<std::thread> workers_;  // last: they start when everything above exists
};

// An entry that declares more than its described size is refused before anything is written.
base::Status checkDescribedSize(const zip::Entry& entry, std::string_view targetPath, int64_t describedSize) {
  if (describedSize >= 1 && entry.size > static_cast<uint64_t>(describedSize)) {
    return base::errorf("{}: archive entry for {} holds {} bytes but {} are described", errPackageBroken, targetPath,
                        entry.size, describedSize);
  }
  return {};
}

// Reads the content of a run of entries ahead of the writer on a worker thread of its own: inflating,
// the CRC-32 and the SHA-256 run there while the calling thread creates and writes the files (under
// Wine and on Windows, file creation is what an extraction mostly waits for). The worker fills a few
// fixed buffers, so memory stays flat whatever the package size; small entries are packed one after
// the other into the same buffer, and a thread is woken only when it waits, so that a package of
// many small files costs no hand-over per file. Pieces come back strictly in entry order, an error
// in the place of its entry; the worker stops at the first error.
class ReadAhead {
 public:
  struct Job {
    const zip::Entry* entry;
    Digest digest;
  };
  struct Piece {
    std::string_view data;  // a data piece (may be empty at the end of an entry; empty for an error)
    bool end = false;       // the entry is complete with this piece (its CRC-32 matched)
    std::string sha256;     // with the end, when the job asked for it
    std::optional<base::Error> error;
    int buffer = -1;
  };

  ReadAhead(zip::Archive& archive, std::vector<Job> jobs) : archive_(archive), jobs_(std::move(jobs)) {
    for (int i = 0; i < kBuffers; ++i) {
      buffers_.push_back(std::make_unique<char[]>(kBufferSize));
      free_.push_back(i);
    }
    uses_.assign(kBuffers, 0);
    worker_ = std::thread([this] { run(); });
  }
  // Stops the worker (wherever it is) and waits for it.
  ~ReadAhead() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // The next piece; blocks until the worker has it.
  Piece next() {
    std::unique_lock lock(m_);
    if (ready_.empty()) {
      readerWaits_ = true;
      cv_.wait(lock, [&] { return !ready_.empty(); });
      readerWaits_ = false;
    }
    Piece p = std::move(ready_.front());
    ready_.pop_front();
    return p;
  }
  // Hands a data piece's share of its buffer back to the worker.
  void release(const Piece& p) {
    if (p.buffer >= 0) drop(p.buffer);
  }

 private:
  static constexpr int kBuffers = 8;
  static constexpr size_t kBufferSize = size_t(1) << 20;

  void run() {
    int b = -1;       // the buffer being filled; the worker holds one use of it
    size_t used = 0;  // bytes of it handed out or pending
    for (const Job& job : jobs_) {
      auto reader = archive_.open(*job.entry);
      if (!reader) return failed(reader.error(), b);
      std::optional<base::Sha256> hash;
      if (job.digest == Digest::compute) hash.emplace();
      Piece pending;  // the entry's data so far in buffer b, not yet handed out
      while (true) {
        if (b < 0 || used == kBufferSize) {
          if (pending.buffer >= 0) push(std::move(pending));
          pending = Piece{};
          if (b >= 0) drop(b);
          b = acquire();
          used = 0;
          if (b < 0) return;
        }
        char* at = buffers_[b].get() + used;
        auto n = reader->read(at, kBufferSize - used);
        if (!n) {
          if (pending.buffer >= 0) drop(pending.buffer);
          return failed(n.error(), b);
        }
        if (*n == 0) {
          pending.end = true;
          if (hash) pending.sha256 = hash->hexDigest();
          push(std::move(pending));
          break;
        }
        if (hash) hash->update(at, *n);
        if (pending.buffer < 0) {
          pending.data = std::string_view(at, 0);
          pending.buffer = b;
          std::lock_guard lock(m_);
          ++uses_[b];
        }
        pending.data = std::string_view(pending.data.data(), pending.data.size() + *n);
        used += *n;
      }
    }
    if (b >= 0) drop(b);
  }
  int acquire() {
    std::unique_lock lock(m_);
    if (stopping_) return -1;
    if (free_.empty()) {
      workerWaits_ = true;
      cv_.wait(lock, [&] { return !free_.empty() || stopping_; });
      workerWaits_ = false;
      if (stopping_) return -1;
    }
    int b = free_.back();
    free_.pop_back();
    uses_[b] = 1;
    return b;
  }
  // One use of buffer b less; the last one frees it.
  void drop(int b) {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      if (--uses_[b] > 0) return;
      free_.push_back(b);
      wake = workerWaits_;
    }
    if (wake) cv_.notify_all();
  }
  void failed(base::Error err, int b) {
    if (b >= 0) drop(b);
    Piece p;
    p.error = std::move(err);
    push(std::move(p));
  }
  void push(Piece p) {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      ready_.push_back(std::move(p));
      wake = readerWaits_;
    }
    if (wake) cv_.notify_all();
  }

  zip::Archive& archive_;  // used by the worker only, while it runs
  const std::vector<Job> jobs_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::mutex m_;
  // A plain condition variable and a flag of our own: a wait that a stop token ends can miss that
  // stop with this toolchain's thread library, and the reader would never be joined.
  std::condition_variable cv_;
  std::vector<int> free_;    // guarded by m_
  std::vector<int> uses_;    // guarded by m_: pieces handed out of each buffer, plus the worker's own
  std::deque<Piece> ready_;  // guarded by m_
  bool readerWaits_ = false;  // guarded by m_
  bool workerWaits_ = false;  // guarded by m_
  bool stopping_ = false;     // guarded by m_
  std::thread worker_;      // last: it starts when everything above exists
};

// Creates or truncates the file. Its directories are made only when the first attempt finds them
// missing, so that extracting into an existing tree costs no extra file system call.
base::Result<base::fs::File> createWithParents(const std::string& path) {
  auto f = base::fs::File::create(path);
  if (f || base::winCode(f.error()) != kErrorPathNotFound) return f;
  TRY(base::fs::mkdirAll(base::winpath::dir(path)));
  return base::fs::File::create(path);
}

}  // namespace

base::Result<packageMetadata> extractPackageMetadata(std::string_view archivePath) {
  auto archive = TRY(zip::Archive::open(archivePath));
  for (const zip::Entry& e : archive.entries()) {
    if (e.name != "package.json") continue;
    const std::string text = TRY(archive.readAll(e, kMetadataLimit));
    return decodeMetadata(text);
  }
  return base::errorf("{}: package.json not found in {}", errPackageBroken, archivePath);
}

base::Status checkVersionDirName(std::string_view version) {
  if (base::winpath::isPlainFileName(version)) return {};
  return base::errorf("версия {} не годится как имя папки: нужно одно простое имя", base::quote(version));
}

base::Result<std::string> resolveInstallRootPath(std::string_view dataRoot, std::string_view version,
                                                 std::string_view installRoot) {
  if (installRoot.empty() || installRoot == "version") {
    // Joined as one name: "x/../y" would clean to another version's directory, "a\b" nest one.
    TRY(checkVersionDirName(version));
    return safeJoin(base::winpath::join({dataRoot, "versions"}), version);
  }
  if (installRoot == "shared") return base::winpath::clean(dataRoot);
  return base::errorf("unsupported install_root {}", base::quote(installRoot));
}

namespace {

// The launcher's own entries of the data root, lower case. Besides the state, the store and the
// versions: the client data folder's logs and dump folders (the data root may be that folder), the
// install id file, and every launcher file ("zel27-launcher.exe", "-beta", ".old", ".new" and the
// like all begin with the prefix).
constexpr std::string_view kLauncherEntries[] = {"state", "packages", "versions", "logs", "core.tmp", "crash.dmp",
                                                 "install-id.json"};
constexpr std::string_view kLauncherFilePrefix = "zel27-launcher";

bool isLauncherEntry(std::string_view component) {
  const std::string name = base::lowerUnicode(component);
  if (base::startsWith(name, kLauncherFilePrefix)) return true;
  for (std::string_view e : kLauncherEntries) {
    if (name == e) return true;
  }
  // A short name ("INSTAL~1.JSO", "ZEL27-~1.EXE") may stand for any of them.
  for (size_t i = name.find('~'); i != std::string::npos; i = name.find('~', i + 1)) {
    if (i + 1 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '9') return true;
  }
  return false;
}

}  // namespace

base::Status checkSharedTargets(std::string_view packageID, const packageMetadata& metadata) {
  for (const auto& f : metadata.files) {
    const std::vector<std::string> parts = base::winpath::components(base::winpath::clean(f.target_path));
    if (parts.empty() || !isLauncherEntry(parts.front())) continue;
    return base::errorf("{}: пакет {} с общим корнем кладёт файл {} в служебные файлы загрузчика", errPackageBroken,
                        packageID, base::quote(f.target_path));
  }
  return {};
}

base::Result<extractedFile> extractZipFile(std::string_view destination, zip::Archive& archive,
                                           const zip::Entry& entry, std::string_view targetPath,
                                           int64_t describedSize, Digest digest) {
  const std::string p = TRY(safeJoin(destination, targetPath));
  TRY(checkDescribedSize(entry, targetPath, describedSize));
  zip::EntryReader reader = TRY(archive.open(entry));
  base::fs::File out = TRY(createWithParents(p));
  std::optional<base::Sha256> hash;
  if (digest == Digest::compute) hash.emplace();
  extractedFile written{std::string(targetPath), p, 0, ""};
  while (true) {
    const std::string_view chunk = TRY(reader.next());
    if (chunk.empty()) break;
    if (hash) hash->update(chunk);
    TRY(out.write(chunk));
    written.size += chunk.size();
  }
  // The caller records the file as restored or installed: its bytes are on the disk first.
  TRY(out.flush());
  (void)out.close();  // nothing is lost at close that a write did not already report
  if (hash) written.sha256 = hash->hexDigest();
  return written;
}

base::Result<std::vector<extractedFile>> extractAndValidatePackageFiles(std::string_view archivePath,
                                                                        std::string_view destination,
                                                                        const packageMetadata& metadata) {
  auto archive = TRY(zip::Archive::open(archivePath));
  std::unordered_map<std::string, size_t> index;  // a later file with the same key wins
  for (size_t i = 0; i < metadata.files.size(); ++i) index[slashKey(metadata.files[i].target_path)] = i;

  // What was last written to each file, by its path without regard to case (two spellings of one
  // file count as one file, as on disk).
  std::unordered_map<std::string, extractedFile> written;
  std::unordered_set<std::string> extracted;  // description keys; an entry repeated counts once

  // The entries to extract, in archive order; each is written as extractZipFile writes it, with its
  // content read ahead on a worker.
  struct Planned {
    const zip::Entry* entry;
    size_t file;
    std::string key;
  };
  std::vector<Planned> plan;
  std::vector<ReadAhead::Job> jobs;
  for (const zip::Entry& e : archive.entries()) {
    if (e.name == "package.json" || e.name.ends_with('/')) continue;
    std::string key = slashKey(e.name);
    auto it = index.find(key);
    if (it == index.end()) continue;
    plan.push_back({&e, it->second, std::move(key)});
    jobs.push_back({&e, metadata.files[it->second].sha256.empty() ? Digest::skip : Digest::compute});
  }
  ReadAhead ahead(archive, std::move(jobs));
  Flusher flusher;
  // Each described file's path on disk, checked once.
  std::vector<std::string> joined(metadata.files.size());
  for (const Planned& item : plan) {
    const packageMetadataFile& f = metadata.files[item.file];
    if (joined[item.file].empty()) joined[item.file] = TRY(safeJoin(destination, f.target_path));
    const std::string& p = joined[item.file];
    TRY(checkDescribedSize(*item.entry, f.target_path, f.size));
    ReadAhead::Piece piece = ahead.next();
    if (piece.error) return *piece.error;
    if (written.contains(base::lowerUnicode(p))) flusher.drain();  // its earlier writing may still be open
    base::fs::File out = TRY(createWithParents(p));
    extractedFile w{f.target_path, p, 0, ""};
    while (true) {
      if (piece.error) return *piece.error;
      if (!piece.data.empty()) {
        auto wrote = out.write(piece.data);
        ahead.release(piece);
        if (!wrote) return wrote.error();
        w.size += piece.data.size();
      }
      if (piece.end) break;
      piece = ahead.next();
    }
    flusher.add(std::move(out));  // flushed and closed beside the next files' writing
    w.sha256 = std::move(piece.sha256);
    written.insert_or_assign(base::lowerUnicode(w.path), std::move(w));
    extracted.insert(item.key);
  }
  TRY(flusher.finish());
  if (extracted.size() != metadata.files.size()) {
    return base::errorf("{}: extracted {} files but expected {}", errPackageBroken, extracted.size(),
                        metadata.files.size());
  }

  std::vector<extractedFile> out;
  out.reserve(metadata.files.size());
  for (size_t i = 0; i < metadata.files.size(); ++i) {
    const packageMetadataFile& f = metadata.files[i];
    if (joined[i].empty()) joined[i] = TRY(safeJoin(destination, f.target_path));
    const std::string& p = joined[i];
    extractedFile got{f.target_path, p, 0, ""};
    auto it = written.find(base::lowerUnicode(p));
    if (it != written.end()) {
      got.size = it->second.size;
      got.sha256 = it->second.sha256;
    } else {
      auto st = base::fs::stat(p);
      if (!st) return base::errorf("validate staged file {}: {}", f.target_path, st.error());
      got.size = st->size;
    }
    if (f.size >= 1 && got.size != static_cast<uint64_t>(f.size)) {
      return base::errorf("{}: staged file size mismatch for {}: got {} want {}", errPackageBroken, f.target_path,
                          got.size, f.size);
    }
    if (!f.sha256.empty()) {
      if (got.sha256.empty()) got.sha256 = TRY(base::hashFile(p));
      if (!base::equalFoldASCII(got.sha256, f.sha256)) {
        return base::errorf("{}: staged file sha256 mismatch for {}", errPackageBroken, f.target_path);
      }
    }
    out.push_back(std::move(got));
  }
  return out;
}

base::Result<int64_t> extractAndValidatePackage(std::string_view archivePath, std::string_view destination,
                                                const packageMetadata& metadata) {
  auto files = TRY(extractAndValidatePackageFiles(archivePath, destination, metadata));
  return static_cast<int64_t>(files.size());
}

base::Result<std::string> safeJoin(std::string_view root, std::string_view relative) {
  std::string slashed(relative);
  for (char& c : slashed) {
    if (c == '/') c = '\\';
  }
  const std::string cleaned = base::winpath::clean(slashed);
  if (cleaned == ".") return base::Error("empty relative path is not allowed");
  if (base::winpath::isAbs(cleaned) || base::winpath::isRooted(cleaned) || base::winpath::isDriveRelative(cleaned)) {
    return base::errorf("absolute path is not allowed: {}", relative);
  }
  if (cleaned == ".." || cleaned.starts_with("..\\")) return base::errorf("path traversal is not allowed: {}", relative);
  if (cleaned.find('\0') != std::string::npos) {
    return base::errorf("NUL character is not allowed: {}", base::quote(relative));
  }
  for (const std::string& c : base::winpath::components(cleaned)) {
    if (c == ".") continue;  // the guard clean() puts before a first component that looks like a drive
    if (c == "..") return base::errorf("path traversal is not allowed: {}", relative);
    if (c.find(':') != std::string::npos) return base::errorf("alternate data stream is not allowed: {}", relative);
    if (c.back() == '.' || c.back() == ' ') {
      return base::errorf("name ending in a dot or a space is not allowed: {}", relative);
    }
    if (base::winpath::isDeviceName(c)) return base::errorf("reserved device name is not allowed: {}", relative);
  }
  std::string joined = base::winpath::join({root, cleaned});
  const std::string back = TRY(base::winpath::relative(root, joined));
  if (back == ".." || back.starts_with("..\\")) return base::errorf("path escapes root: {}", relative);
  return joined;
}

}  // namespace archive

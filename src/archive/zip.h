// archive: the ZIP container reader of package archives, on zlib's raw inflate.
//
// Opening an archive reads its central directory once (the end record found from the back, the ZIP64
// end record through its locator, ZIP64 extra fields); entries are then streamed one at a time,
// stored or deflated, straight from the local header each one names (no rescans). A reader's output
// is held to the entry's declared size, and its CRC-32 is checked before the last chunk is handed
// out. Names come out as UTF-8: names flagged as UTF-8, or carrying an Info-ZIP Unicode path field
// that matches them, as they are; names written on Unix-like hosts as they are when they are valid
// UTF-8 (Info-ZIP zip stores them so); every other name is read as code page 437.
//
// Errors: a malformed, truncated, multi-disk, encrypted or damaged archive, or an entry with a
// compression method other than stored and deflated, wraps archive::errPackageBroken; I/O errors are
// base::fs errors and keep their Windows code (a full disk stays a full disk).
// Threads: an Archive and its readers belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace archive {

// Size or digest mismatch of a download, a package without its description, a staged file that
// fails its check, a repair that extracts a wrong file.
inline constexpr base::Sentinel errPackageBroken{"пакет испорчен"};

}  // namespace archive

namespace archive::zip {

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;

// One entry of the central directory.
struct Entry {
  std::string name;  // UTF-8
  uint16_t method = 0;
  uint16_t flags = 0;  // general purpose bits
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t size = 0;  // uncompressed
  uint64_t localHeaderOffset = 0;

  bool isDir() const { return !name.empty() && name.back() == '/'; }
  bool encrypted() const { return (flags & 0x0001) != 0; }
};

class EntryReader;
namespace detail {
struct Inflater;
}

class Archive {
 public:
  // Opens the file and reads its central directory.
  static base::Result<Archive> open(std::string_view path);
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  const std::string& path() const;
  // The entries in central directory order.
  const std::vector<Entry>& entries() const;

  // Starts reading an entry of this archive (the reference must stay valid while the reader lives).
  // Encrypted entries and unknown methods are refused here, before any content is read.
  base::Result<EntryReader> open(const Entry& entry);
  // The whole content of an entry; an entry that declares more than limit bytes is refused unread.
  base::Result<std::string> readAll(const Entry& entry, uint64_t limit);

  struct State;

 private:
  Archive() = default;
  std::unique_ptr<State> s_;
};

// Streams the content of one entry. A reader must not outlive its archive.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // The next chunk of content (at most 1 MiB); empty once the entry is complete. The chunk stays valid
  // until the next call on any reader of the same archive. The last chunk is handed out only after the
  // entry produced exactly its declared size and its CRC-32 matched.
  base::Result<std::string_view> next();
  // The same into the caller's buffer (deflated data is inflated straight into it): the number of
  // bytes placed, 0 once the entry is complete.
  base::Result<size_t> read(char* buf, size_t n);

  const Entry& entry() const { return *entry_; }

 private:
  friend class Archive;
  EntryReader() = default;
  base::Result<std::string_view> fail(base::Error err);
  base::Result<std::string_view> storedView(size_t max);
  base::Result<size_t> inflateInto(char* dst, size_t cap);
  base::Status finish();
  void release();

  Archive::State* s_ = nullptr;
  const Entry* entry_ = nullptr;
  std::unique_ptr<detail::Inflater> inflater_;
  uint64_t inputGeneration_ = 0;  // the archive window the pending input points into
  uint64_t inPos_ = 0;   // archive offset of the next compressed byte
  uint64_t inLeft_ = 0;  // compressed bytes not yet fed
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
  std::optional<base::Error> error_;  // sticky: a failed reader keeps failing
};

// Code page 437 bytes as UTF-8 (exposed for tests).
std::string cp437ToUTF8(std::string_view raw);

}  // namespace archive::zip

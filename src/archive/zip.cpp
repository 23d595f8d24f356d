/*
 * Reads ZIP archives: opening one finds the end record, follows it to the central directory and
 * turns that into a list of entries, without touching any entry data. Opening an entry checks its
 * flags, method and local header and gives a reader, which streams the content in pieces while it
 * counts the bytes and updates their CRC-32. Readers draw their input through one window shared by
 * the whole archive and borrow its spare inflater, which they hand back when they go. They keep
 * plain pointers to the archive's state and to the entry, so both must outlive them. Content
 * counts as verified only once a reader has reported its end, so callers must read until an empty
 * result.
 */
#include "archive/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"

namespace archive::zip {

namespace detail {
// A raw-inflate stream with its output buffer. The archive keeps one spare so that extracting many
// entries allocates neither the zlib state nor the buffer again.
struct Inflater {
  // Zeroed because inflateInit2 reads the allocator fields, where null selects zlib's own.
  z_stream zs{};
  // Set once inflateInit2 has succeeded; it decides between a first set-up and a cheap reset, and
  // whether the destructor has zlib memory to free.
  bool ready = false;
  std::unique_ptr<char[]> out;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};
}  // namespace detail

namespace {

// Reads of the archive go through one window of this size; sequential extraction then reads the
// file in large pieces, whatever the entry sizes.
constexpr size_t kWindow = size_t(1) << 20;
constexpr size_t kOut = size_t(1) << 20;

// Signatures as u32 reads them: the bytes "PK" 03 04 in the file give 0x04034b50.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
// Lengths of the fixed parts only; names, extra fields and comments follow them.
constexpr size_t kEndLen = 22;
constexpr size_t kLocator64Len = 20;
constexpr size_t kEnd64Len = 56;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraUnicodePath = 0x7075;
// Host systems, as found in the high byte of the "version made by" field.
constexpr uint8_t kHostUnix = 3;
constexpr uint8_t kHostMacOSX = 19;

// Assembled byte by byte, so p needs no alignment and the host's byte order does not matter. The
// unsigned view keeps bytes from 0x80 up from being sign-extended: 50 4B gives 0x4B50.
uint16_t u16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
uint32_t u32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}
uint64_t u64(const char* p) { return uint64_t(u32(p)) | (uint64_t(u32(p + 4)) << 32); }

// The cast to uInt loses nothing: names have at most 65535 bytes, stored chunks at most kWindow
// and inflated pieces at most 1 << 30.
uint32_t crcUpdate(uint32_t crc, const char* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code points of the bytes 0x80..0xFF in code page 437.
constexpr char16_t kCP437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The UTF-8 name of a central directory entry (see the header for the rules).
std::string decodeName(std::string_view raw, uint16_t flags, uint16_t madeBy, const std::string* unicodePath) {
  // The order is the precedence: the entry's own UTF-8 flag wins over the Unicode path field, and
  // only unflagged non-ASCII names depend on the host.
  if (flags & kFlagUTF8) return base::toValidUTF8(raw);
  if (unicodePath) return base::toValidUTF8(*unicodePath);
  if (isASCII(raw)) return std::string(raw);
  const uint8_t host = static_cast<uint8_t>(madeBy >> 8);
  // Unix and macOS names are taken as UTF-8 only if validation leaves them unchanged; otherwise
  // they fall through to code page 437. A madeBy of 0x0314 gives host 3.
  if ((host == kHostUnix || host == kHostMacOSX) && base::toValidUTF8(raw) == raw) return std::string(raw);
  return cp437ToUTF8(raw);
}

}  // namespace

// Bytes below 0x80 are copied, the others looked up by their offset from 0x80: 0x82 is index 2,
// U+00E9. No byte is rejected, so the conversion cannot fail.
std::string cp437ToUTF8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      base::appendRune(out, kCP437High[b - 0x80]);
    }
  }
  return out;
}

// Lives on the heap behind the Archive, so its address, and that of the entries in it, stays the
// same when the Archive is moved; readers rely on that. The window and the spare inflater are
// shared without locking.
struct Archive::State {
  std::string path;
  base::fs::File file;
  uint64_t fileSize = 0;
  uint64_t dataEnd = 0;  // entry data lies before the central directory
  std::vector<Entry> entries;

  std::unique_ptr<char[]> window;
  uint64_t windowOff = 0;
  size_t windowLen = 0;
  uint64_t generation = 0;  // grows with every refill of the window

  std::unique_ptr<detail::Inflater> spare;

  base::Error broken(std::string_view what) const { return base::errorf("{}: {}: {}", errPackageBroken, path, what); }
  base::Error brokenEntry(const Entry& e, std::string_view what) const {
    return base::errorf("{}: {}: entry {}: {}", errPackageBroken, path, base::quote(e.name), what);
  }

  // Exactly n bytes at off, read into their own buffer.
  base::Result<std::string> readRange(uint64_t off, size_t n) {
    // Bypasses the window, so views and input already handed out stay valid. A read may return
    // fewer bytes than asked for, hence the loop; zero bytes means the end of the file.
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      size_t k = TRY(file.readAt(off + got, out.data() + got, n - got));
      if (k == 0) break;
      got += k;
    }
    if (got < n) return broken("unexpected end of file");
    return out;
  }

  // Bytes at off through the window: up to want bytes (at least one), or with Need::all exactly want
  // bytes (want <= kWindow). The view is valid until the window is refilled.
  enum class Need { some, all };
  base::Result<std::string_view> at(uint64_t off, size_t want, Need need) {
    want = std::min(want, kWindow);
    // With Need::some, whatever the window still holds from off is enough, even one byte. With
    // Need::all, a range running past the window's end is read anew from off, so that it lies in
    // one piece: 30 bytes wanted with 12 left causes a refill.
    if (window && off >= windowOff && off - windowOff < windowLen) {
      size_t avail = windowLen - static_cast<size_t>(off - windowOff);
      if (avail >= want || need == Need::some) {
        return std::string_view(window.get() + (off - windowOff), std::min(avail, want));
      }
    }
    if (!window) window = std::make_unique<char[]>(kWindow);
    // Raised before the buffer is overwritten, so a reader with unconsumed input there notices
    // even if the read fails. The length is zeroed for the same case: a failed refill leaves an
    // empty window, not old bytes under a new offset.
    ++generation;
    windowOff = off;
    windowLen = 0;
    // An offset at or past the end gives a cap of 0, which ends as "unexpected end of file" below;
    // the test also keeps the subtraction from wrapping.
    const size_t cap = off >= fileSize ? 0 : static_cast<size_t>(std::min<uint64_t>(kWindow, fileSize - off));
    while (windowLen < cap) {
      size_t k = TRY(file.readAt(off + windowLen, window.get() + windowLen, cap - windowLen));
      if (k == 0) break;
      windowLen += k;
    }
    if (windowLen == 0 || (need == Need::all && windowLen < want)) return broken("unexpected end of file");
    return std::string_view(window.get(), std::min(windowLen, want));
  }

  base::Status readDirectory();
  base::Status parseCentral(std::string_view cd, uint64_t count, bool zip64);
};

// Goes from the back of the file to the front: end record, zip64 locator just before it, zip64
// record, central directory. Each offset is checked against the start of the structure that
// follows it before it is used.
base::Status Archive::State::readDirectory() {
  if (fileSize < kEndLen) return broken("not a zip archive");
  // The end record sits at the very end, followed only by its comment (at most 65535 bytes).
  const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(fileSize, kEndLen + 0xFFFF));
  const uint64_t tailOff = fileSize - tailLen;
  const std::string tail = TRY(readRange(tailOff, tailLen));
  // One past the last possible position, because the loop decrements before its body: a 22-byte
  // file starts with p = 1 and tests only position 0.
  size_t p = tailLen - kEndLen + 1;
  bool found = false;
  while (p-- > 0) {
    // The backward search takes the last signature whose comment fits in the tail. Signature bytes
    // inside a comment are passed over if the length read after them would run past the file's
    // end.
    if (u32(tail.data() + p) == kEndSig && p + kEndLen + u16(tail.data() + p + 20) <= tailLen) {
      found = true;
      break;
    }
  }
  if (!found) return broken("not a zip archive (no end of central directory record)");
  const char* e = tail.data() + p;
  const uint64_t endOff = tailOff + p;
  uint64_t disk = u16(e + 4), cdDisk = u16(e + 6), count = u16(e + 10), cdSize = u32(e + 12), cdOff = u32(e + 16);
  // A saturated field says that the real value is in the zip64 record, which then becomes
  // mandatory.
  const bool wantsZip64 = u16(e + 8) == 0xFFFF || count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOff == 0xFFFFFFFF;
  uint64_t dirEnd = endOff;
  bool zip64 = false;
  if (endOff >= kLocator64Len) {
    const std::string loc = TRY(readRange(endOff - kLocator64Len, kLocator64Len));
    if (u32(loc.data()) == kLocator64Sig) {
      const uint64_t recOff = u64(loc.data() + 8);
      if (u32(loc.data() + 4) != 0 || u32(loc.data() + 16) > 1) return broken("multi-disk archives are not supported");
      std::string rec;
      // The record must lie wholly before its locator; the first comparison keeps the subtraction
      // from wrapping. If it does not fit, rec stays empty, which is an error only when the end
      // record has saturated fields; otherwise the plain values stand.
      if (recOff <= endOff - kLocator64Len && endOff - kLocator64Len - recOff >= kEnd64Len) {
        rec = TRY(readRange(recOff, kEnd64Len));
      }
      if (!rec.empty() && u32(rec.data()) == kEnd64Sig) {
        disk = u32(rec.data() + 16);
        cdDisk = u32(rec.data() + 20);
        count = u64(rec.data() + 32);
        cdSize = u64(rec.data() + 40);
        cdOff = u64(rec.data() + 48);
        dirEnd = recOff;
        zip64 = true;
      } else if (wantsZip64) {
        return broken("bad zip64 end of central directory record");
      }
    }
  }
  if (disk != 0 || cdDisk != 0) return broken("multi-disk archives are not supported");
  // Compared by subtraction, as cdOff + cdSize could overflow with 64-bit values. With dirEnd 1000
  // and cdOff 900, a size of 100 passes and 101 fails. This also bounds the buffer read below by
  // the file's size.
  if (cdOff > dirEnd || cdSize > dirEnd - cdOff) return broken("central directory out of range");
  dataEnd = cdOff;
  const std::string cd = TRY(readRange(cdOff, static_cast<size_t>(cdSize)));
  return parseCentral(cd, count, zip64);
}

// Walks the records until one lacks the signature. Stopping early is no error in itself; the count
// comparison at the end catches lost entries.
base::Status Archive::State::parseCentral(std::string_view cd, uint64_t count, bool zip64) {
  // The stated count is capped by what the directory can hold, so a huge count cannot force a huge
  // allocation: 460 bytes reserve at most 10 entries.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(count, cd.size() / kCentralLen)));
  size_t i = 0;
  while (cd.size() - i >= 4 && u32(cd.data() + i) == kCentralSig) {
    if (cd.size() - i < kCentralLen) return broken("central directory truncated");
    const char* h = cd.data() + i;
    const uint16_t madeBy = u16(h + 4);
    Entry en;
    en.flags = u16(h + 8);
    en.method = u16(h + 10);
    en.crc32 = u32(h + 16);
    en.compressedSize = u32(h + 20);
    en.size = u32(h + 24);
    const size_t nameLen = u16(h + 28), extraLen = u16(h + 30), commentLen = u16(h + 32);
    en.localHeaderOffset = u32(h + 42);
    // Checked before the name and extra views are made and before i advances, so i never passes
    // cd.size() and the subtractions cannot wrap.
    if (cd.size() - i - kCentralLen < nameLen + extraLen + commentLen) return broken("central directory truncated");
    const std::string_view raw(h + kCentralLen, nameLen);
    std::string_view extra(h + kCentralLen + nameLen, extraLen);
    i += kCentralLen + nameLen + extraLen + commentLen;

    // Each flag stays set until a zip64 extra field supplies the value; one still set after the
    // extra fields rejects the entry.
    bool needSize = en.size == 0xFFFFFFFF, needCompressed = en.compressedSize == 0xFFFFFFFF,
         needOffset = en.localHeaderOffset == 0xFFFFFFFF;
    std::optional<std::string> unicodePath;
    while (extra.size() >= 4) {
      const uint16_t id = u16(extra.data()), len = u16(extra.data() + 2);
      // A field longer than what remains ends the scan quietly; this matters only if a needed
      // zip64 value has not been found by then.
      if (extra.size() - 4 < len) break;
      std::string_view field = extra.substr(4, len);
      extra.remove_prefix(4 + size_t(len));
      if (id == kExtraZip64) {
        // Only the values whose 32-bit fields are saturated are present, in this order.
        auto take = [&](bool& need, uint64_t& value) {
          if (need && field.size() >= 8) {
            value = u64(field.data());
            field.remove_prefix(8);
            need = false;
          }
        };
        // The order of these calls is the field's layout. With size and offset saturated but not
        // the compressed size, a 16-byte field gives its first 8 bytes to the size and the next 8
        // to the offset.
        take(needSize, en.size);
        take(needCompressed, en.compressedSize);
        take(needOffset, en.localHeaderOffset);
      } else if (id == kExtraUnicodePath && field.size() >= 5 && static_cast<unsigned char>(field[0]) == 1 &&
                 u32(field.data() + 1) == crcUpdate(0, raw.data(), raw.size())) {
        // Used only when the field's CRC matches the raw name, so a field left over from before a
        // renaming is ignored. The name starts after one version byte and four CRC bytes.
        unicodePath = std::string(field.substr(5));
      }
    }
    en.name = decodeName(raw, en.flags, madeBy, unicodePath ? &*unicodePath : nullptr);
    if (needSize || needCompressed || needOffset) {
      return broken(fmt::format("entry {}: zip64 sizes missing", base::quote(en.name)));
    }
    entries.push_back(std::move(en));
  }
  // Without zip64 the end record keeps only the low 16 bits of the count.
  const uint64_t n = entries.size();
  // Example: 65537 entries without a zip64 record are stated as 1, and 65537 & 0xFFFF is 1, so
  // they match.
  if (zip64 ? n != count : (n & 0xFFFF) != (count & 0xFFFF)) {
    return broken(fmt::format("central directory holds {} entries, its end record says {}", n, count));
  }
  return {};
}

// Archive --------------------------------------------------------------------------------------------

base::Result<Archive> Archive::open(std::string_view path) {
  auto s = std::make_unique<State>();
  s->path = std::string(path);
  s->file = TRY(base::fs::File::openRead(path));
  s->fileSize = TRY(s->file.size());
  TRY(s->readDirectory());
  Archive a;
  a.s_ = std::move(s);
  return a;
}

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

const std::string& Archive::path() const { return s_->path; }
const std::vector<Entry>& Archive::entries() const { return s_->entries; }

// Checks everything that can be known before reading content, then positions a reader at the data.
// The reader keeps the address of e, so e must not be a temporary.
base::Result<EntryReader> Archive::open(const Entry& e) {
  State& s = *s_;
  if (e.flags & (kFlagEncrypted | kFlagStrongEncryption)) return s.brokenEntry(e, "encrypted entries are not supported");
  if (e.method != kStored && e.method != kDeflated) {
    return s.brokenEntry(e, fmt::format("unsupported compression method {}", e.method));
  }
  // The range check below uses the compressed size while stored reading counts by size; their
  // equality makes the one check cover both.
  if (e.method == kStored && e.compressedSize != e.size) return s.brokenEntry(e, "stored entry with two sizes");
  if (e.localHeaderOffset > s.dataEnd || s.dataEnd - e.localHeaderOffset < kLocalLen) {
    return s.brokenEntry(e, "local header out of range");
  }
  const std::string_view h = TRY(s.at(e.localHeaderOffset, kLocalLen, State::Need::all));
  if (u32(h.data()) != kLocalSig) return s.brokenEntry(e, "bad local header");
  // The lengths come from the local header because its extra field may differ from the central
  // one. A header at 100 with an 8-byte name and no extra field puts the data at 138. Both are
  // read here, since h is valid only until the next refill.
  const uint64_t dataStart = e.localHeaderOffset + kLocalLen + u16(h.data() + 26) + u16(h.data() + 28);
  if (dataStart > s.dataEnd || s.dataEnd - dataStart < e.compressedSize) return s.brokenEntry(e, "data out of range");

  EntryReader r;
  r.s_ = s_.get();
  r.entry_ = &e;
  r.inPos_ = dataStart;
  r.inLeft_ = e.compressedSize;
  if (e.method == kDeflated) {
    // Empty while another reader holds the inflater; a second open deflated entry then gets one of
    // its own.
    std::unique_ptr<detail::Inflater> inf = std::move(s.spare);
    if (!inf) inf = std::make_unique<detail::Inflater>();
    if (!inf->out) inf->out = std::make_unique<char[]>(kOut);
    // Negative window bits select raw deflate, as ZIP stores it, without zlib header or trailer.
    int rc = inf->ready ? inflateReset(&inf->zs) : inflateInit2(&inf->zs, -MAX_WBITS);
    if (rc != Z_OK) return base::Error(fmt::format("zlib: inflate set-up failed ({})", rc));
    inf->ready = true;
    // inflateReset leaves avail_in alone; bytes left from an earlier entry would otherwise be
    // taken for this one's input.
    inf->zs.avail_in = 0;
    r.inflater_ = std::move(inf);
  }
  return r;
}

// Testing the declared size is enough to hold the limit, since the reader fails as soon as the
// data exceeds that size. It also bounds the reservation.
base::Result<std::string> Archive::readAll(const Entry& e, uint64_t limit) {
  if (e.size > limit) {
    return s_->brokenEntry(e, fmt::format("{} bytes, more than the {} allowed", e.size, limit));
  }
  EntryReader r = TRY(open(e));
  std::string out;
  out.reserve(static_cast<size_t>(e.size));
  while (true) {
    std::string_view chunk = TRY(r.next());
    if (chunk.empty()) break;
    out.append(chunk);
  }
  return out;
}

// EntryReader ----------------------------------------------------------------------------------------

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&& o) noexcept {
  if (this != &o) {
    // Hands the current inflater back before it is replaced; a plain member-wise move would
    // destroy it. The source ends up without an inflater, so its destructor returns nothing.
    release();
    s_ = o.s_;
    entry_ = o.entry_;
    inflater_ = std::move(o.inflater_);
    inputGeneration_ = o.inputGeneration_;
    inPos_ = o.inPos_;
    inLeft_ = o.inLeft_;
    produced_ = o.produced_;
    crc_ = o.crc_;
    done_ = o.done_;
    error_ = std::move(o.error_);
  }
  return *this;
}
EntryReader::~EntryReader() { release(); }

// Hands the inflater back to the archive for the next entry.
void EntryReader::release() {
  // One spare is kept; if the place is taken, the reset below frees this inflater. A second call
  // finds nothing to do.
  if (s_ && inflater_ && !s_->spare) s_->spare = std::move(inflater_);
  inflater_.reset();
}

// Makes the error lasting: later calls of next and read return it again instead of resuming in the
// middle of the data.
base::Result<std::string_view> EntryReader::fail(base::Error err) {
  error_ = err;
  done_ = true;
  release();
  return err;
}

base::Status EntryReader::finish() {
  if (crc_ != entry_->crc32) {
    (void)fail(s_->brokenEntry(*entry_, "checksum mismatch"));
    return *error_;
  }
  done_ = true;  // the inflater stays until the reader goes: the last chunk may live in its buffer
  return {};
}

// An empty view means the end. A stored chunk points into the archive's window and is valid until
// its next refill, even one caused by another reader; an inflated chunk lies in this reader's own
// buffer and lasts until the next call.
base::Result<std::string_view> EntryReader::next() {
  if (error_) return *error_;
  if (done_) return std::string_view{};
  if (entry_->method == kStored) return storedView(kWindow);
  char* out = inflater_->out.get();
  const size_t n = TRY(inflateInto(out, kOut));
  return std::string_view(out, n);
}

base::Result<size_t> EntryReader::read(char* buf, size_t n) {
  if (error_) return *error_;
  // A zero n must not reach inflateInto, which needs room for at least one byte to make progress.
  // The 0 returned for it does not mean the end of the data.
  if (done_ || n == 0) return size_t(0);
  if (entry_->method != kStored) return inflateInto(buf, n);
  const std::string_view v = TRY(storedView(n));
  std::memcpy(buf, v.data(), v.size());
  return v.size();
}

base::Result<std::string_view> EntryReader::storedView(size_t max) {
  // Zero here only for an empty entry, as a longer one is finished along with its last chunk; the
  // checksum of the empty entry is still compared.
  const uint64_t left = entry_->size - produced_;
  if (left == 0) {
    TRY(finish());
    return std::string_view{};
  }
  auto chunk = s_->at(inPos_, static_cast<size_t>(std::min<uint64_t>(left, max)), Archive::State::Need::some);
  if (!chunk) return fail(chunk.error());
  inPos_ += chunk->size();
  produced_ += chunk->size();
  crc_ = crcUpdate(crc_, chunk->data(), chunk->size());
  // Checked before the last chunk is handed out, so a mismatch withholds that chunk, though
  // earlier ones have already been delivered.
  if (produced_ == entry_->size) TRY(finish());
  return *chunk;
}

// Returns as soon as there is some output, so a result may be shorter than outCap; 0 is returned
// only when the stream has ended and its size and checksum match.
base::Result<size_t> EntryReader::inflateInto(char* out, size_t outCap) {
  z_stream& zs = inflater_->zs;
  // Another reader of the archive may have moved the window since the input was fed: feed the
  // unconsumed bytes again.
  if (zs.avail_in > 0 && inputGeneration_ != s_->generation) {
    // Example: 1000 bytes fed from 5000 set inPos_ to 6000; with 400 of them unconsumed, it goes
    // back to 5600 and the loop fetches them from there.
    inPos_ -= zs.avail_in;
    inLeft_ += zs.avail_in;
    zs.avail_in = 0;
  }
  while (true) {
    if (zs.avail_in == 0 && inLeft_ > 0) {
      auto in = s_->at(inPos_, static_cast<size_t>(std::min<uint64_t>(inLeft_, kWindow)), Archive::State::Need::some);
      if (!in) return fail(in.error()).error();
      // zlib declares its input pointer non-const but does not write through it.
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
      zs.avail_in = static_cast<uInt>(in->size());
      inputGeneration_ = s_->generation;
      inPos_ += in->size();
      inLeft_ -= in->size();
    }
    // The output is held to the declared size; past it a one-byte probe shows whether the stream
    // would go on.
    const uint64_t room = entry_->size - produced_;
    char probe;
    char* dst = room > 0 ? out : &probe;
    const uInt cap = room > 0 ? static_cast<uInt>(std::min<uint64_t>({room, outCap, uint64_t(1) << 30})) : 1;
    zs.next_out = reinterpret_cast<Bytef*>(dst);
    zs.avail_out = cap;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = cap - zs.avail_out;
    // Z_BUF_ERROR is not in this list: it only says that no progress was possible, and the checks
    // below decide between fetching more input and failing.
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      // The message is built before fail runs, because fail gives away the inflater that zs
      // belongs to.
      return fail(s_->brokenEntry(*entry_, fmt::format("inflate: {}", zs.msg ? zs.msg : "invalid data"))).error();
    }
    if (rc == Z_MEM_ERROR) return fail(base::Error("zlib: out of memory")).error();
    if (room == 0 && got > 0) {
      return fail(s_->brokenEntry(*entry_, fmt::format("more data than its declared size of {} bytes", entry_->size)))
          .error();
    }
    if (got > 0) {
      crc_ = crcUpdate(crc_, dst, got);
      produced_ += got;
    }
    if (rc == Z_STREAM_END) {
      if (produced_ != entry_->size) {
        return fail(s_->brokenEntry(*entry_, fmt::format("data ends after {} of its declared {} bytes", produced_,
                                                         entry_->size)))
            .error();
      }
      TRY(finish());
      return got;
    }
    if (got > 0) return got;
    // No output and no input left means a truncated stream. With input left, the loop goes on:
    // inflate may consume a whole piece without producing a byte.
    if (zs.avail_in == 0 && inLeft_ == 0) {
      return fail(s_->brokenEntry(*entry_, "compressed data ends before its stream")).error();
    }
  }
}

}  // namespace archive::zip

// A ZIP writer for the archive tests (header only): entries exactly as given, including names and
// header fields that no well-behaved tool writes (hostile names, lying sizes or checksums, foreign
// methods, encryption flags). Real tools' archives are fixtures under tests/fixtures/zip.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Items name only the fields a case changes (designated initializers); the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ziptest {

struct Item {
  std::string name;  // raw bytes as stored
  std::string data;
  uint16_t method = 8;  // 0 stored, 8 deflated (anything else is written as stored bytes)
  uint16_t flags = 0;   // general purpose bits added to those the layout sets
  uint8_t host = 3;     // "made by" host: 0 MS-DOS, 3 Unix
  std::optional<uint32_t> crc;              // written instead of the real CRC-32
  std::optional<uint64_t> size;             // written instead of the real uncompressed size
  std::optional<uint64_t> compressedSize;   // written instead of the real compressed size
  std::optional<uint64_t> localOffset;      // written instead of the real local header offset
  std::string centralExtra;                 // extra fields appended in the central directory
};

struct Layout {
  bool zip64 = false;       // ZIP64 extra fields everywhere, ZIP64 end record and locator
  bool descriptor = false;  // data descriptors after the data, zeros in the local headers
};

inline void put16(std::string& o, uint64_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& o, uint64_t v) {
  put16(o, v & 0xFFFF);
  put16(o, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& o, uint64_t v) {
  put32(o, v & 0xFFFFFFFF);
  put32(o, v >> 32);
}

inline std::string deflateRaw(const std::string& data, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline std::string build(const std::vector<Item>& items, Layout layout = {}) {
  std::string out, central;
  for (const Item& it : items) {
    const std::string packed = it.method == 8 ? deflateRaw(it.data) : it.data;
    const uint32_t crc = it.crc.value_or(crcOf(it.data));
    const uint64_t usize = it.size.value_or(it.data.size());
    const uint64_t csize = it.compressedSize.value_or(packed.size());
    const uint16_t flags = static_cast<uint16_t>(it.flags | (layout.descriptor ? 0x0008 : 0));
    const uint64_t offset = out.size();
    const uint16_t version = layout.zip64 ? 45 : 20;

    std::string localExtra;
    if (layout.zip64) {
      put16(localExtra, 1);
      put16(localExtra, 16);
      put64(localExtra, layout.descriptor ? 0 : usize);
      put64(localExtra, layout.descriptor ? 0 : csize);
    }
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, flags);
    put16(out, it.method);
    put16(out, 0);
    put16(out, 0x5821);
    put32(out, layout.descriptor ? 0 : crc);
    put32(out, layout.zip64 ? 0xFFFFFFFF : (layout.descriptor ? 0 : csize));
    put32(out, layout.zip64 ? 0xFFFFFFFF : (layout.descriptor ? 0 : usize));
    put16(out, it.name.size());
    put16(out, localExtra.size());
    out += it.name;
    out += localExtra;
    out += packed;
    if (layout.descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      if (layout.zip64) {
        put64(out, csize);
        put64(out, usize);
      } else {
        put32(out, csize);
        put32(out, usize);
      }
    }

    std::string extra;
    if (layout.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, csize);
      put64(extra, it.localOffset.value_or(offset));
    }
    extra += it.centralExtra;
    put32(central, 0x02014b50);
    put16(central, (uint16_t(it.host) << 8) | version);
    put16(central, version);
    put16(central, flags);
    put16(central, it.method);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, layout.zip64 ? 0xFFFFFFFF : csize);
    put32(central, layout.zip64 ? 0xFFFFFFFF : usize);
    put16(central, it.name.size());
    put16(central, extra.size());
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, layout.zip64 ? 0xFFFFFFFF : it.localOffset.value_or(offset));
    central += it.name;
    central += extra;
  }
  const uint64_t cdOffset = out.size();
  out += central;
  if (layout.zip64) {
    const uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, items.size());
    put64(out, items.size());
    put64(out, central.size());
    put64(out, cdOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, layout.zip64 ? 0xFFFF : items.size());
  put16(out, layout.zip64 ? 0xFFFF : items.size());
  put32(out, layout.zip64 ? 0xFFFFFFFF : central.size());
  put32(out, layout.zip64 ? 0xFFFFFFFF : cdOffset);
  put16(out, 0);
  return out;
}

// Bytes that do not compress: a simple generator, the same for the same seed.
inline std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace ziptest

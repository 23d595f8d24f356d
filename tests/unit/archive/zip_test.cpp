// The ZIP container reader. Archives of real tools are fixtures made by
// tests/fixtures/zip/make_fixtures.py (which records what unzip reads from them; rerun it to
// regenerate); exotic and damaged layouts are built here with zip_builder.h.
#include <gtest/gtest.h>

#include <functional>

#include "base/fs.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "archive/zip.h"
#include "support/testing.h"
#include "zip_builder.h"
#include "base/json_tree.h"

using archive::errPackageBroken;
using archive::zip::Archive;
using archive::zip::Entry;
using testing_support::TempDir;

namespace {

constexpr size_t kMiB = size_t(1) << 20;

std::string writeArchive(const TempDir& t, const std::string& name, const std::string& bytes) {
  return t.write(name, bytes);
}

const Entry* find(const Archive& a, std::string_view name) {
  for (const Entry& e : a.entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Reads an entry chunk by chunk, as extraction does, checking the chunk size bound on the way.
base::Result<std::string> stream(Archive& a, const Entry& e) {
  auto r = TRY(a.open(e));
  std::string out;
  while (true) {
    std::string_view chunk = TRY(r.next());
    if (chunk.empty()) break;
    EXPECT_LE(chunk.size(), kMiB);
    out.append(chunk);
  }
  return out;
}

// Text that deflates well and inflates into several output chunks.
std::string text(size_t n) {
  std::string s;
  s.reserve(n + 64);
  for (int i = 0; s.size() < n; ++i) s += fmt::format("line {} of a compressible text\n", i % 997);
  s.resize(n);
  return s;
}

}  // namespace

// Archives written by Info-ZIP zip, Python's zipfile and the test release writer: every name, size
// and byte as unzip reads them; flipped bytes are a broken package.
TEST(ZipInterop, ReadsArchivesOfRealToolsAsUnzipDoes) {
  auto text = base::fs::readFile(testing_support::sourcePath("tests/fixtures/zip/expected.json"));
  ASSERT_TRUE(text) << text.error().message();
  auto expected = base::json::parse(*text);
  ASSERT_TRUE(expected) << expected.error().message();
  ASSERT_GE(expected->size(), 8u);
  for (const auto& [file, want] : expected->items()) {
    SCOPED_TRACE(file);
    auto a = Archive::open(testing_support::sourcePath("tests/fixtures/zip/" + file));
    if (want["broken"].get<bool>()) {
      bool failed = false;
      if (!a) {
        failed = true;
        EXPECT_TRUE(base::is(a.error(), errPackageBroken)) << a.error().message();
      } else {
        for (const Entry& e : a->entries()) {
          auto c = stream(*a, e);
          if (c) continue;
          failed = true;
          EXPECT_TRUE(base::is(c.error(), errPackageBroken)) << c.error().message();
        }
      }
      EXPECT_TRUE(failed) << "a damaged archive read without error";
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    const auto& entries = want["entries"];
    ASSERT_EQ(a->entries().size(), entries.size());
    base::Sha256 all;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = a->entries()[i];
      const auto& w = entries[i];
      EXPECT_EQ(e.name, w["name"].get<std::string>());
      EXPECT_EQ(e.size, w["size"].get<uint64_t>()) << e.name;
      auto c = stream(*a, e);
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->size(), e.size) << e.name;
      if (!w["unzip_sha256"].is_null()) {
        EXPECT_EQ(base::sha256Hex(*c), w["unzip_sha256"].get<std::string>()) << e.name;
      }
      all.update(*c);
    }
    EXPECT_EQ(all.hexDigest(), want["unzip_all_sha256"].get<std::string>());
  }
}

// Every layout the reader knows gives back the exact bytes: stored and deflated, with and without
// data descriptors and ZIP64 records, empty entries and entries larger than the read window.
TEST(ZipReader, ReadsEveryLayoutBackExactly) {
  const std::string noise = ziptest::noise(3 * kMiB + 123, 1);
  const std::string prose = text(5 * kMiB + 7);
  struct Case {
    const char* what;
    uint16_t method;
    ziptest::Layout layout;
  } cases[] = {
      {"stored", 0, {}},
      {"deflated", 8, {}},
      {"stored, data descriptors", 0, {.descriptor = true}},
      {"deflated, data descriptors", 8, {.descriptor = true}},
      {"stored, zip64", 0, {.zip64 = true}},
      {"deflated, zip64", 8, {.zip64 = true}},
      {"deflated, zip64 and data descriptors", 8, {.zip64 = true, .descriptor = true}},
  };
  TempDir t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<ziptest::Item> items = {
        {.name = "d/", .data = "", .method = 0},
        {.name = "d/empty", .data = "", .method = c.method},
        {.name = "d/noise", .data = noise, .method = c.method},
        {.name = "d/prose", .data = prose, .method = c.method},
        {.name = "d/one", .data = "1", .method = c.method},
    };
    auto a = Archive::open(writeArchive(t, "layout.zip", ziptest::build(items, c.layout)));
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_EQ(a->entries().size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const Entry& e = a->entries()[i];
      EXPECT_EQ(e.name, items[i].name);
      EXPECT_EQ(e.size, items[i].data.size());
      auto got = stream(*a, e);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == items[i].data) << e.name << ": " << got->size() << " bytes";
    }
    EXPECT_TRUE(a->entries()[0].isDir());
  }
}

// Two readers of one archive, read in turns, share the read window without mixing their bytes.
TEST(ZipReader, ReadersOfOneArchiveReadInTurns) {
  // The deflated text leaves compressed input pending between calls while the stored noise moves
  // the window.
  const std::string first = text(6 * kMiB), second = ziptest::noise(3 * kMiB, 7);
  TempDir t;
  auto a = Archive::open(writeArchive(
      t, "two.zip", ziptest::build({{.name = "first", .data = first}, {.name = "second", .data = second, .method = 0}})));
  ASSERT_TRUE(a) << a.error().message();
  auto r1 = a->open(a->entries()[0]);
  auto r2 = a->open(a->entries()[1]);
  ASSERT_TRUE(r1 && r2);
  std::string got1, got2;
  bool end1 = false, end2 = false;
  while (!end1 || !end2) {
    if (!end1) {
      auto c = r1->next();
      ASSERT_TRUE(c) << c.error().message();
      end1 = c->empty();
      got1.append(*c);
    }
    if (!end2) {
      auto c = r2->next();
      ASSERT_TRUE(c) << c.error().message();
      end2 = c->empty();
      got2.append(*c);
    }
  }
  EXPECT_TRUE(got1 == first);
  EXPECT_TRUE(got2 == second);
}

// Malformed, unsupported and damaged archives are a broken package, with a text that names the fault.
TEST(ZipReader, DamagedArchivesAreBrokenPackages) {
  const std::string prose = text(200000);
  const std::string packed = ziptest::deflateRaw(prose);
  auto one = [](ziptest::Item it) { return ziptest::build({it}); };
  auto patched = [](std::string z, size_t fromEnd, uint32_t value, int width) {
    size_t at = z.size() - fromEnd;
    for (int i = 0; i < width; ++i) z[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return z;
  };
  const std::string good = one({.name = "f", .data = prose});
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    const char* text;
  } cases[] = {
      // the container
      {"not an archive", [] { return std::string("just some text, no archive here"); }, "not a zip archive"},
      {"empty file", [] { return std::string(); }, "not a zip archive"},
      {"end record cut off", [&] { return good.substr(0, good.size() - 10); }, "no end of central directory"},
      {"directory beyond the file", [&] { return patched(good, 22 - 16, 0x7FFFFFF0, 4); }, "central directory out of range"},
      {"entry count differs", [&] { return patched(good, 22 - 10, 2, 2); }, "its end record says 2"},
      {"multi-disk", [&] { return patched(good, 22 - 4, 1, 2); }, "multi-disk"},
      {"saturated sizes without zip64 field", [&] { return one({.name = "f", .data = prose, .size = 0xFFFFFFFF}); },
       "zip64 sizes missing"},
      {"local header beyond the data", [&] { return one({.name = "f", .data = prose, .localOffset = 1u << 30}); },
       "local header out of range"},
      {"bad local header", [&] { return patched(good, good.size(), 0x11223344, 4); }, "bad local header"},
      // unsupported entries
      {"encrypted", [&] { return one({.name = "f", .data = prose, .flags = 0x0001}); }, "encrypted"},
      {"strong encryption", [&] { return one({.name = "f", .data = prose, .flags = 0x0040}); }, "encrypted"},
      {"bzip2", [&] { return one({.name = "f", .data = prose, .method = 12}); }, "unsupported compression method 12"},
      // damaged content
      {"stored, wrong CRC", [&] { return one({.name = "f", .data = prose, .method = 0, .crc = ziptest::crcOf(prose) ^ 1}); },
       "checksum mismatch"},
      {"deflated, wrong CRC", [&] { return one({.name = "f", .data = prose, .crc = ziptest::crcOf(prose) ^ 1}); },
       "checksum mismatch"},
      {"deflated longer than declared", [&] { return one({.name = "f", .data = prose, .size = prose.size() - 1}); },
       "more data than its declared size"},
      {"deflated shorter than declared", [&] { return one({.name = "f", .data = prose, .size = prose.size() + 1}); },
       "data ends after 200000 of its declared 200001 bytes"},
      {"deflated stream cut short", [&] { return one({.name = "f", .data = prose, .compressedSize = packed.size() / 2}); },
       "compressed data ends before its stream"},
      {"stored data beyond the directory",
       [&] { return one({.name = "f", .data = prose, .method = 0, .size = prose.size() + 99, .compressedSize = prose.size() + 99}); },
       "data out of range"},
      {"invalid deflate block", [&] {
         std::string z = good;
         z[30 + 1] = static_cast<char>(0xFF);  // first byte of the stream: reserved block type
         return z;
       }, "inflate:"},
  };
  TempDir t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Archive::open(writeArchive(t, "damaged.zip", c.bytes()));
    std::optional<base::Error> err;
    if (!a) {
      err = a.error();
    } else {
      const Entry* e = find(*a, "f");
      ASSERT_NE(e, nullptr);
      auto got = stream(*a, *e);
      ASSERT_FALSE(got) << "read " << got->size() << " bytes";
      err = got.error();
    }
    EXPECT_TRUE(base::is(*err, errPackageBroken)) << err->message();
    EXPECT_NE(err->message().find(c.text), std::string::npos) << err->message();
  }
}

// A stream that inflates far beyond its declared size is cut off at that size, never written out
// in full (a deflate bomb stays a broken package, not a full disk).
TEST(ZipReader, StopsAtTheDeclaredSize) {
  const std::string zeros(64 * kMiB, '\0');
  TempDir t;
  auto a = Archive::open(writeArchive(t, "bomb.zip", ziptest::build({{.name = "bomb", .data = zeros, .size = 1000}})));
  ASSERT_TRUE(a) << a.error().message();
  auto r = a->open(a->entries()[0]);
  ASSERT_TRUE(r);
  uint64_t handedOut = 0;
  std::optional<base::Error> err;
  while (true) {
    auto c = r->next();
    if (!c) {
      err = c.error();
      break;
    }
    if (c->empty()) break;
    handedOut += c->size();
  }
  ASSERT_TRUE(err) << "the bomb read to its end";
  EXPECT_TRUE(base::is(*err, errPackageBroken)) << err->message();
  EXPECT_LE(handedOut, 1000u);
  // a failed reader keeps failing
  EXPECT_FALSE(r->next());
}

// Names come out as UTF-8 whatever way the writer stored them.
TEST(ZipReader, DecodesNamesToUTF8) {
  auto unicodePath = [](const std::string& raw, const std::string& utf8, uint32_t crcDelta) {
    std::string f;
    ziptest::put16(f, 0x7075);
    ziptest::put16(f, 5 + utf8.size());
    f += '\x01';
    ziptest::put32(f, ziptest::crcOf(raw) ^ crcDelta);
    return f + utf8;
  };
  struct Case {
    const char* what;
    std::string raw;
    uint16_t flags;
    uint8_t host;
    std::string extra;
    std::string want;
  } cases[] = {
      {"plain ASCII", "dir/plain.txt", 0, 0, "", "dir/plain.txt"},
      {"UTF-8 flag", "\xD0\xB8\xD0\xBC\xD1\x8F.txt", 0x0800, 0, "", "\xD0\xB8\xD0\xBC\xD1\x8F.txt"},
      {"code page 437 from MS-DOS", "caf\x82 \x9C.txt", 0, 0, "", "caf\xC3\xA9 \xC2\xA3.txt"},
      {"code page 437 from Unix when not UTF-8", "caf\x82.txt", 0, 3, "", "caf\xC3\xA9.txt"},
      {"raw UTF-8 from Unix (Info-ZIP)", "\xD0\xB8.txt", 0, 3, "", "\xD0\xB8.txt"},
      {"raw UTF-8 from MS-DOS is code page 437", "\xD0\xB8.txt", 0, 0, "", "\xE2\x95\xA8\xE2\x95\x95.txt"},
      {"Unicode path field", "caf\x82.txt", 0, 0, unicodePath("caf\x82.txt", "unicode-\xC3\xA9.txt", 0),
       "unicode-\xC3\xA9.txt"},
      {"stale Unicode path field", "caf\x82.txt", 0, 0, unicodePath("caf\x82.txt", "stale.txt", 1), "caf\xC3\xA9.txt"},
  };
  TempDir t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = Archive::open(writeArchive(
        t, "names.zip",
        ziptest::build({{.name = c.raw, .data = "x", .flags = c.flags, .host = c.host, .centralExtra = c.extra}})));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->entries().at(0).name, c.want);
  }
}

// An archive that cannot be opened keeps the Windows code of the failure and is not "broken".
TEST(ZipReader, MissingArchiveKeepsItsWindowsCode) {
  TempDir t;
  auto a = Archive::open(t / "missing.zip");
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::fs::isNotFound(a.error())) << a.error().message();
  EXPECT_FALSE(base::is(a.error(), errPackageBroken));
}

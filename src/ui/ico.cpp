/*
 * Reads an icon file's directory and picks one image from it by width. Multi-byte numbers are put
 * together from single bytes, low byte first, so neither the data's alignment nor the processor's
 * byte order matters. parseICO gives views into the caller's buffer and pickICOFrame hands one of
 * them on; no image data is copied or decoded.
 */
#include "ui/ico.h"

namespace ui {

namespace {

uint16_t u16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

constexpr size_t kHeaderSize = 6;
constexpr size_t kEntrySize = 16;

}  // namespace

std::vector<icoFrame> parseICO(std::span<const uint8_t> bytes) {
  std::vector<icoFrame> frames;
  if (bytes.size() < kHeaderSize) return frames;
  // The reserved field (offset 0) is not checked.
  if (u16(bytes, 2) != 1) return frames;
  size_t count = u16(bytes, 4);
  // This check covers the directory reads in the loop, since u16 and u32 test no bounds.
  if (count == 0 || bytes.size() < kHeaderSize + kEntrySize * count) return frames;
  for (size_t i = 0; i < count; ++i) {
    size_t e = kHeaderSize + kEntrySize * i;
    uint64_t size = u32(bytes, e + 8);
    uint64_t offset = u32(bytes, e + 12);
    // 64-bit sums: offset + size cannot wrap around.
    if (size == 0 || offset + size > bytes.size()) continue;
    icoFrame f;
    f.Width = bytes[e] == 0 ? 256 : bytes[e];
    f.Height = bytes[e + 1] == 0 ? 256 : bytes[e + 1];
    f.Data = bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(size));
    frames.push_back(f);
  }
  return frames;
}

std::optional<std::span<const uint8_t>> pickICOFrame(const std::vector<icoFrame>& frames, int wanted) {
  if (frames.empty()) return std::nullopt;
  for (const auto& f : frames) {
    if (f.Width == wanted) return f.Data;
  }
  const icoFrame* choice = &frames.front();
  for (const auto& f : frames) {
    int c = choice->Width, w = f.Width;
    // For wanted 20 and widths 16, 32, 24 the choice goes from 16 to 32, then down to 24.
    if ((c < wanted && c < w) || (wanted < w && w < c)) choice = &f;
  }
  return choice->Data;
}

}  // namespace ui

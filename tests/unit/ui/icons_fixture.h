// Small icon files for the ui tests, built byte by byte: a directory of entries and, for the images
// that Windows must actually draw, 32-bit device-independent bitmaps of one solid colour.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace ui_fixture {

struct icoEntry {
  icoEntry(uint8_t w, uint8_t h, std::vector<uint8_t> d, std::optional<uint32_t> sizeField = {},
           std::optional<uint32_t> offsetField = {})
      : width(w), height(h), data(std::move(d)), size(sizeField), offset(offsetField) {}
  uint8_t width;  // 0 means 256
  uint8_t height;
  std::vector<uint8_t> data;
  // Overrides of the directory's size and offset fields (to describe broken files).
  std::optional<uint32_t> size;
  std::optional<uint32_t> offset;
};

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An icon file: header, directory, then the images in entry order.
inline std::vector<uint8_t> icoFile(const std::vector<icoEntry>& entries, uint16_t type = 1, uint16_t reserved = 0) {
  std::vector<uint8_t> b(6 + 16 * entries.size(), 0);
  put16(b, 0, reserved);
  put16(b, 2, type);
  put16(b, 4, static_cast<uint16_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    size_t at = 6 + 16 * i;
    b[at] = e.width;
    b[at + 1] = e.height;
    put16(b, at + 4, 1);   // planes
    put16(b, at + 6, 32);  // bits per pixel
    put32(b, at + 8, e.size.value_or(static_cast<uint32_t>(e.data.size())));
    put32(b, at + 12, e.offset.value_or(static_cast<uint32_t>(b.size())));
    b.insert(b.end(), e.data.begin(), e.data.end());
  }
  return b;
}

// One icon image as an icon file stores a bitmap: the header (height doubled for the mask), the
// colour pixels bottom-up in BGRA, then an all-zero (opaque) AND mask.
inline std::vector<uint8_t> dibImage(int size, COLORREF colour) {
  BITMAPINFOHEADER h{};
  h.biSize = sizeof(h);
  h.biWidth = size;
  h.biHeight = size * 2;
  h.biPlanes = 1;
  h.biBitCount = 32;
  h.biCompression = BI_RGB;
  std::vector<uint8_t> b(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof(h));
  for (int i = 0; i < size * size; ++i) {
    b.push_back(GetBValue(colour));
    b.push_back(GetGValue(colour));
    b.push_back(GetRValue(colour));
    b.push_back(0xFF);
  }
  size_t maskRow = static_cast<size_t>((size + 31) / 32 * 4);
  b.insert(b.end(), maskRow * size, 0);
  return b;
}

// A two-image icon of 16 and 32 pixels, the smaller red and the larger blue.
inline constexpr COLORREF kRed = 0x0000FF;  // COLORREF: 0x00BBGGRR
inline constexpr COLORREF kBlue = 0xFF0000;
inline std::vector<uint8_t> twoSizeIcon(COLORREF small = kRed, COLORREF large = kBlue) {
  return icoFile({{16, 16, dibImage(16, small)}, {32, 32, dibImage(32, large)}});
}

}  // namespace ui_fixture

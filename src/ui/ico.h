// ui: the icon-file (ICO) reader, apart from the icons made from it (ui/icons.h) so that it builds on
// any platform. Pure functions over the caller's bytes (any thread); frames are views into those
// bytes, valid while they live. Nothing fails: malformed input yields fewer frames or none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ui {

// One image of an icon file: its size from the directory and its bytes (a PNG image or a
// device-independent bitmap) exactly as they lie in the file.
struct icoFrame {
  int Width = 0;
  int Height = 0;
  std::span<const uint8_t> Data;
};

// The images of the file in directory order. A file shorter than its directory, of another type than
// 1 (icon) or without images gives none; an entry of size 0 or one that runs past the end is skipped.
std::vector<icoFrame> parseICO(std::span<const uint8_t> bytes);

// The data of the frame that suits `wanted` pixels, comparing widths only: the first of that width,
// else the smallest wider one, else the widest; the earliest among equal widths. None for no frames.
std::optional<std::span<const uint8_t>> pickICOFrame(const std::vector<icoFrame>& frames, int wanted);

}  // namespace ui

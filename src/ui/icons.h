// ui: the icon-file reader. Lists the images of a Windows icon file (ICO) and chooses the one whose
// width suits a wanted icon size; the tray makes its icons from the chosen image.
//
// Pure functions over the caller's bytes (any thread); frames are views into those bytes, valid while
// they live. Nothing fails: malformed input yields fewer frames or none; iconFromBytes then gives an
// empty icon.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "win/handle.h"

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

// The system's small-icon size at a window's DPI (the tray's and the title's small images); 16 when
// the system reports less than 1. On the UI thread.
int smallIconSize(int dpi);

// The icon of the file's best frame at the system's small-icon size (16 when the system reports less
// than 1), square; empty for empty or unreadable bytes. On the UI thread (it asks the system).
win::Icon iconFromBytes(std::span<const uint8_t> bytes);
// The same at a given size.
win::Icon iconFromBytes(std::span<const uint8_t> bytes, int size);

}  // namespace ui

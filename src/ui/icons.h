// ui: icons from icon files. The reader (ui/ico.h) lists the images of a Windows icon file (ICO) and
// chooses the one whose width suits a wanted icon size; the tray makes its icons from the chosen image.
//
// Nothing fails: malformed input yields fewer frames or none; iconFromBytes then gives an empty icon.
#pragma once

#include <cstdint>
#include <span>

#include "ui/ico.h"
#include "win/handle.h"

namespace ui {

// The system's small-icon size at a window's DPI (the tray's and the title's small images); 16 when
// the system reports less than 1. On the UI thread.
int smallIconSize(int dpi);

// The icon of the file's best frame at the system's small-icon size (16 when the system reports less
// than 1), square; empty for empty or unreadable bytes. On the UI thread (it asks the system).
win::Icon iconFromBytes(std::span<const uint8_t> bytes);
// The same at a given size.
win::Icon iconFromBytes(std::span<const uint8_t> bytes, int size);

}  // namespace ui

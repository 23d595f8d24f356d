/*
 * Turns icon-file bytes into a square system icon, in the wanted size or the system's small one.
 */
#include "ui/icons.h"

#include "win/win.h"

namespace ui {

win::Icon iconFromBytes(std::span<const uint8_t> bytes, int size) {
  if (bytes.empty()) return {};
  // The chosen data views `bytes`, not the temporary frame list, so it outlives that list.
  auto data = pickICOFrame(parseICO(bytes), size);
  if (!data) return {};
  return win::CreateIconFromResource(*data, size, size);
}

int smallIconSize(int dpi) {
  int size = win::GetSystemMetricsForDpi(SM_CXSMICON, static_cast<UINT>(dpi));
  return size < 1 ? 16 : size;
}

win::Icon iconFromBytes(std::span<const uint8_t> bytes) {
  int size = win::GetSystemMetrics(SM_CXSMICON);
  if (size < 1) size = 16;
  return iconFromBytes(bytes, size);
}

}  // namespace ui

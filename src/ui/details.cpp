// The details' scrolling: the wheel, the keys Page Up, Page Down, Home and End, and the scroll bar
// beside the rows (a press above or below the thumb pages, the thumb drags). The rows and the bar
// are where the last paint put them (Window::painted_); the offset itself is view state under the
// window lock, set back to the start by new detail lines.
#include <algorithm>

#include "ui/window.h"
#include "win/win.h"

namespace ui {

namespace {

bool inside(const RECT& r, int x, int y) { return r.left <= x && x < r.right && r.top <= y && y < r.bottom; }

constexpr int kRowsPerNotch = 3;

}  // namespace

bool Window::scrollDetailsTo(int offset) {
  const int target = std::clamp(offset, 0, painted_.detailsFit.maxOffset);
  {
    std::lock_guard lock(mu_);
    if (detailsOffset_ == target) return false;
    detailsOffset_ = target;
  }
  win::InvalidateRect(hwnd_.load());
  return true;
}

bool Window::scrollDetailsBy(int rows) { return scrollDetailsTo(painted_.detailsFit.offset + rows); }

void Window::mouseWheel(int delta) {
  if (painted_.detailsFit.maxOffset <= 0 || delta == 0) return;
  int rows = -delta * kRowsPerNotch / WHEEL_DELTA;
  if (rows == 0) rows = delta > 0 ? -1 : 1;
  scrollDetailsBy(rows);
}

bool Window::scrollKey(int key) {
  const detailFit& fit = painted_.detailsFit;
  if (fit.maxOffset <= 0) return false;
  const int page = std::max(1, fit.page - 1);
  switch (key) {
    case VK_PRIOR:
      scrollDetailsBy(-page);
      return true;
    case VK_NEXT:
      scrollDetailsBy(page);
      return true;
    case VK_HOME:
      scrollDetailsTo(0);
      return true;
    case VK_END:
      scrollDetailsTo(fit.maxOffset);
      return true;
    default:
      return false;
  }
}

bool Window::scrollBarDown(int x, int y) {
  const RECT track = painted_.scrollTrack, thumb = painted_.scrollThumb;
  // The bar is narrow: a press a little beside it counts.
  const int slack = scale(dpi_, 4);
  const RECT wide{track.left - slack, track.top, track.right + slack, track.bottom};
  if (track.right <= track.left || !inside(wide, x, y)) return false;
  if (y >= thumb.top && y < thumb.bottom) {
    scrollDrag_ = {true, y, painted_.detailsFit.offset};
    win::SetCapture(hwnd_.load());
    return true;
  }
  const int page = std::max(1, painted_.detailsFit.page - 1);
  scrollDetailsBy(y < thumb.top ? -page : page);
  return true;
}

bool Window::scrollBarDrag(int y) {
  if (!scrollDrag_.active) return false;
  const detailFit& fit = painted_.detailsFit;
  const int room = (painted_.scrollTrack.bottom - painted_.scrollTrack.top) -
                   (painted_.scrollThumb.bottom - painted_.scrollThumb.top);
  if (room > 0 && fit.maxOffset > 0) {
    const int moved = y - scrollDrag_.startY;
    // Rounded to the nearest row, so that the thumb follows the pointer both ways.
    const int rows = (moved * fit.maxOffset + (moved >= 0 ? room / 2 : -room / 2)) / room;
    scrollDetailsTo(scrollDrag_.startOffset + rows);
  }
  return true;
}

bool Window::scrollBarUp() {
  if (!scrollDrag_.active) return false;
  scrollDrag_ = {};
  win::ReleaseCapture();
  return true;
}

}  // namespace ui

// ui: the window's layout and painting. The layout functions are pure (measures from the DPI and the
// client size); `drawWindow` draws a copied view state into any device context, off-screen, and
// writes each drawn element's rectangle into its Button record. UI thread only (it writes rects).
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/textfit.h"
#include "ui/types.h"

namespace ui {

// Colour arithmetic per 8-bit channel, truncated.
COLORREF lighten(COLORREF colour, double f);
COLORREF darken(COLORREF colour, double f);

// --- layout ---------------------------------------------------------------------------------------
RECT closeButtonRect(int dpi, int width);
RECT headlineRect(int dpi, int width);
// The bottom of the button row.
int rowBottom(int dpi, int height);
// Rectangles of `count` row buttons of the normal width in list order; the last one is the rightmost
// (the paint widens buttons whose labels need it: ui/textfit.h).
std::vector<RECT> buttonRects(int dpi, int width, int height, size_t count);

struct bodyLayout {
  int languageBottom = 0;  // valid with a language row
  bool progressShown = false;
  RECT progress{};         // valid when shown
  int detailsTop = 0, detailsBottom = 0;
};
// The body from the bottom up: the button row's place is always kept, the language row's when the
// window has or keeps one, then the progress bar when it is shown; the details fill what is left
// below the headline. So nothing the user looks at moves when a row arrives or goes. The details
// start S(4) below the headline's bottom (its one-row box when 0 is given).
bodyLayout layoutBody(int dpi, int width, int height, bool languageRow, bool progressBar, int headlineBottom = 0);
// Whether a view shows its bar: never in a failure view; beside buttons only when the progress has a
// value (the final view of a run keeps its full bar where it was).
bool progressBarShown(bool failed, size_t buttons, double progress);

// Filled pixels of a progress bar of `width` (frame included) at fraction p.
int progressFill(int width, double p);

// The footer's rectangle (text and check box), full width.
RECT footerRect(int dpi, int width, int height);

// --- painting -------------------------------------------------------------------------------------
struct paintView {
  int dpi = 96;
  COLORREF accent = 0;  // 0: system active-caption colour
  HICON icon = nullptr;
  std::string title, status, footer;
  std::vector<std::string> details;
  int detailsOffset = 0;  // the first shown row of the details, when they scroll
  double progress = -1;
  bool failed = false;
  std::shared_ptr<Button> closeButton;
  std::vector<std::shared_ptr<Button>> buttons;
  std::shared_ptr<Button> language;
  bool languageRow = false;  // the language row's place is kept even without a box
  std::string languageLabel, languageCurrent;
  std::vector<LanguageOption> languageOptions;
  std::shared_ptr<Button> checkbox;
  bool checked = false;
  std::shared_ptr<Button> focused;
};

// What one paint drew where, for the mouse and the keyboard of the details' scroll bar and for a
// test's eyes.
struct paintedView {
  std::vector<std::wstring> headline, details;  // the rows drawn
  detailFit detailsFit;
  RECT scrollTrack{}, scrollThumb{};  // empty when the details fit
  bool progressShown = false;
  RECT progress{};
  int progressFilled = 0;
  RECT languageBox{};
  std::wstring languageShown;
  RECT footerText{};  // where the footer's text stands
};

// Draws the whole window of width × height into `dc`: background, caption, body, footer, border.
paintedView drawWindow(HDC dc, int width, int height, const paintView& view);

// The details' scroll bar in the right margin beside the band the rows scroll in: the track and the
// thumb for `fit` (both empty when nothing scrolls).
std::pair<RECT, RECT> scrollBarRects(int dpi, int width, const detailFit& fit);

// One entry of the open language list in `r`: the name where the box shows its text, the check mark
// of the current language where the box has its arrow; highlighted when selected.
void drawListEntry(HDC dc, int dpi, RECT r, const std::string& name, bool current, bool selected);

// The language box's shown text: the current option's name, else the code itself.
std::string languageShown(const std::vector<LanguageOption>& options, const std::string& current);

}  // namespace ui

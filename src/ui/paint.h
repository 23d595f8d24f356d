// ui: the window's layout and painting. The layout functions are pure (measures from the DPI and the
// client size); `drawWindow` draws a copied view state into any device context, off-screen, and
// writes each drawn element's rectangle into its Button record. UI thread only (it writes rects).
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/types.h"

namespace ui {

// Colour arithmetic per 8-bit channel, truncated.
COLORREF lighten(COLORREF colour, double f);
COLORREF darken(COLORREF colour, double f);

// --- layout ---------------------------------------------------------------------------------------
RECT closeButtonRect(int dpi, int width);
RECT headlineRect(int dpi, int width);
// The bottom of the button row (and of the language row when there are no buttons).
int rowBottom(int dpi, int height);
// Rectangles of `count` row buttons of the normal width in list order; the last one is the rightmost
// (the paint widens buttons whose labels need it: ui/textfit.h).
std::vector<RECT> buttonRects(int dpi, int width, int height, size_t count);

struct bodyLayout {
  int languageBottom = 0;  // valid with a language box
  bool progressShown = false;
  RECT progress{};         // valid when shown
  int detailsTop = 0, detailsBottom = 0;
};
// The details start S(4) below the headline's bottom (its one-row box when 0 is given).
bodyLayout layoutBody(int dpi, int width, int height, size_t buttons, bool language, bool failed,
                      int headlineBottom = 0);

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
  double progress = -1;
  bool failed = false;
  std::shared_ptr<Button> closeButton;
  std::vector<std::shared_ptr<Button>> buttons;
  std::shared_ptr<Button> language;
  std::string languageLabel, languageCurrent;
  std::vector<LanguageOption> languageOptions;
  std::shared_ptr<Button> checkbox;
  bool checked = false;
  std::shared_ptr<Button> focused;
};

// Draws the whole window of width × height into `dc`: background, caption, body, footer, border.
void drawWindow(HDC dc, int width, int height, const paintView& view);

// The language box's shown text: the current option's name, else the code itself.
std::string languageShown(const std::vector<LanguageOption>& options, const std::string& current);

}  // namespace ui

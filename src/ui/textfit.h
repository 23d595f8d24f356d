// ui: fitting the window's texts into their elements, measured in the fonts they are drawn in.
//
// A text never runs out of its element: it is broken into rows at blanks (inside a word only when the
// word alone is wider than the row), a button label that is too wide for its button first makes the
// button wider within the row, then shrinks its font (down to a floor), then takes a second row, and
// whatever still does not fit ends with "…", so the user sees that something is hidden.
//
// The layout is pure over a `measurer`: `fontMeasure` measures with the real fonts on a device
// context (the paint's, or a test's own); a test may give a fake one. UI thread or a test's thread;
// nothing here is shared.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/handle.h"

namespace ui {

// Character heights (at 96 DPI) and weights of the window's fonts.
inline constexpr int kTitleSize = 15, kHeadlineSize = 14, kButtonSize = 13, kDetailSize = 12, kFooterSize = 11;
inline constexpr int kNormalWeight = 400, kBoldWeight = 700;
// The smallest font a button label shrinks to.
inline constexpr int kButtonFloorSize = 10;
// The most rows a headline takes.
inline constexpr int kHeadlineRows = 2;

inline constexpr std::wstring_view kEllipsis = L"\u2026";

// The window's font of one size (a character height at 96 DPI, scaled to the DPI) and weight:
// "Segoe UI", Cyrillic character set, ClearType.
win::GdiObject<HFONT> windowFont(int dpi, int size, int weight);

// How texts measure in the window's fonts.
class measurer {
 public:
  virtual ~measurer() = default;
  // Element i: the width of the text's first i + 1 UTF-16 units.
  virtual std::vector<int> widths(int size, int weight, std::wstring_view text) = 0;
  // The distance from one row to the next.
  virtual int pitch(int size, int weight) = 0;
  int width(int size, int weight, std::wstring_view text);
};

// The real fonts, selected one after the other into `dc` (which keeps the font it had); every font
// made is deleted with this object.
class fontMeasure final : public measurer {
 public:
  fontMeasure(HDC dc, int dpi);
  ~fontMeasure() override;
  fontMeasure(const fontMeasure&) = delete;
  fontMeasure& operator=(const fontMeasure&) = delete;
  std::vector<int> widths(int size, int weight, std::wstring_view text) override;
  int pitch(int size, int weight) override;
  // Selects the font into the device context for drawing.
  void use(int size, int weight);

 private:
  HDC dc_;
  int dpi_;
  HGDIOBJ old_ = nullptr;
  std::map<std::pair<int, int>, win::GdiObject<HFONT>> fonts_;
};

// A text laid out in its element: the rows to draw and whether anything was left out (the last row
// then ends with "…").
struct fittedText {
  std::vector<std::wstring> rows;
  bool cut = false;
};

// The text broken into rows no wider than `width`: at blanks where it can (the blanks at a break are
// dropped), inside a word only when the word alone is wider than a row, never inside a surrogate
// pair; a line break always breaks. Each row holds at least one character, however narrow the width.
std::vector<std::wstring> wrapRows(std::wstring_view text, int width, int size, int weight, measurer& m);

// The row shortened, if need be, so that it and a following "…" fit `width`, with the "…".
std::wstring withEllipsis(std::wstring_view row, int width, int size, int weight, measurer& m);

// At most `maxRows` rows of the wrapped text; when more would be needed, the last one ends with "…".
fittedText fitRows(std::wstring_view text, int width, int maxRows, int size, int weight, measurer& m);

// One row in `width` at the largest size from `size` down to `floor` that takes it whole; at the
// floor with "…" when none does.
struct fittedRow {
  std::wstring text;
  int size = 0;
  bool cut = false;
};
fittedRow fitOneRow(std::wstring_view text, int width, int size, int floor, int weight, measurer& m);

// The caption's title between the icon (when there is one) and the close button: bold, shrinking
// from 15 down to 11 pixels before it is cut.
inline constexpr int kTitleFloorSize = 11;
fittedRow fitCaptionTitle(int dpi, int width, bool icon, std::wstring_view text, measurer& m);
// The caption title's room: left and right edge.
std::pair<int, int> captionTitleSpan(int dpi, int width, bool icon);

// The headline in its rows (up to kHeadlineRows) across the body's width.
fittedText fitHeadline(int dpi, int width, std::wstring_view text, measurer& m);
// The headline's height: S(22), or more when it takes more rows than fit in that.
int headlineHeight(int dpi, const fittedText& headline, measurer& m);

// One button of the row, laid out.
struct fittedButton {
  RECT rect{};
  int size = kButtonSize;  // the label's font
  fittedText label;
};
// The row of buttons for these labels, right-aligned with the last one's right edge at W - m and
// its bottom at the row bottom. Each button is S(128) wide, or wider when its label needs it and
// the row has room; a row that is too full shares its width out, widest buttons first.
std::vector<fittedButton> fitButtonRow(int dpi, int width, int height, const std::vector<std::wstring>& labels,
                                       measurer& m);

// One row of the detail lines and its top.
struct shownRow {
  std::wstring text;
  int top = 0;
};
struct fittedDetails {
  std::vector<shownRow> rows;
  bool cut = false;
};
// How many rows of each detail line are shown between top and bottom, when each line takes its
// rows at `pitch` (at least S(16) a line) and S(6) lies between lines; cut tells that rows or lines
// were left out.
struct detailFit {
  std::vector<int> rows;
  bool cut = false;
};
detailFit fitDetailLines(int dpi, const std::vector<int>& rowsPerLine, int pitch, int top, int bottom);
// The detail lines wrapped across the body's width and fitted between top and bottom; the last shown
// row ends with "…" when anything was left out.
fittedDetails fitDetails(int dpi, int width, int top, int bottom, const std::vector<std::wstring>& lines,
                         measurer& m);

}  // namespace ui

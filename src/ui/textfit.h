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
// pair; a line break always breaks. Within an absolute path ("C:\...", "\\server\...") a row
// breaks after a separator and not at a blank inside a name. Each row holds at least one character,
// however narrow the width.
std::vector<std::wstring> wrapRows(std::wstring_view text, int width, int size, int weight, measurer& m);

// The row shortened, if need be, so that it and a following "…" fit `width`, with the "…"; the dots
// never follow a full stop, comma, colon or blank.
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
// Where the rows of the detail lines go. The lines form one column, each in a box of at least S(16)
// at the font's pitch, S(6) apart; only whole rows are shown. A column taller than the area scrolls:
// it shows from row `offset` on (clamped to 0..maxOffset), and `page` rows fit at once. With
// `keepLast` (a failure view, whose last line says when the attempt was made) the last line stays in
// view at the bottom while the lines before it scroll above it.
struct detailSlot {
  size_t line = 0;
  int row = 0;
  int top = 0;
};
struct detailFit {
  std::vector<detailSlot> slots;  // in drawing order: the scrolled rows, then the kept line's
  bool cut = false;               // rows are out of view
  int offset = 0, maxOffset = 0, page = 1, totalRows = 0;
  int bandTop = 0, bandBottom = 0;  // the band the column scrolls in
  int keptRows = 0;                 // rows of the kept line shown (0: none kept)
};
detailFit fitDetailLines(int dpi, const std::vector<int>& rowsPerLine, int pitch, int top, int bottom, int offset = 0,
                         bool keepLast = false);
struct fittedDetails {
  std::vector<shownRow> rows;
  bool cut = false;
  detailFit fit;
};
// The detail lines wrapped across the body's width and fitted between top and bottom. Rows out of
// view are reached by scrolling (no dots); only a kept line cut short ends with "…".
fittedDetails fitDetails(int dpi, int width, int top, int bottom, const std::vector<std::wstring>& lines, measurer& m,
                         int offset = 0, bool keepLast = false);

}  // namespace ui

/*
 * Paints the whole window into a device context and works out where its parts go. drawWindow runs
 * the passes from background to border; they share one fontMeasure and the context's selected
 * font, colours and background mode, so each pass selects what it needs before drawing text.
 * Placement comes from small functions of DPI and client size that draw nothing. Results leave in
 * two ways: button rectangles are written into the shared Button objects, and the rest, such as
 * the scroll bar's place and the visible rows, is returned in a paintedView.
 */
#include "ui/paint.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "ui/textfit.h"
#include "ui/window.h"
#include "win/win.h"

namespace ui {

namespace {

// A COLORREF holds red in the lowest byte, then green, then blue.
uint8_t red(COLORREF c) { return static_cast<uint8_t>(c & 0xFF); }
uint8_t green(COLORREF c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
uint8_t blue(COLORREF c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }

constexpr COLORREF kBlack = win::RGB(0, 0, 0);
constexpr COLORREF kWhite = win::RGB(255, 255, 255);
constexpr COLORREF kFailRed = win::RGB(180, 0, 0);
constexpr COLORREF kDetailGrey = win::RGB(96, 96, 96);
constexpr COLORREF kFooterGrey = win::RGB(140, 140, 140);
constexpr COLORREF kCheckGreen = win::RGB(0, 90, 30);

constexpr int kTransparent = 1;  // TRANSPARENT
// Every text is drawn with DT_NOPREFIX: a "&" in a path, a URL or a label is a character here (the
// window has no mnemonics).
constexpr UINT kDtRow = DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX;
constexpr UINT kDtCentredRow = DT_CENTER | DT_TOP | DT_SINGLELINE | DT_NOPREFIX;
constexpr UINT kDtLeftSingleEllipsis = DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX;

COLORREF sys(int index) { return win::GetSysColor(index); }

// The text as it is handed to the system; a text that cannot be converted (it holds a NUL) is not
// drawn.
std::wstring drawable(std::string_view s) {
  auto w = base::wideZ(s);
  return w ? *w : std::wstring();
}

// A pen selected while it lives.
class scopedPen {
 public:
  // If no pen can be made, old_ stays null, nothing is selected, and lines come out in whatever
  // pen the context already has.
  scopedPen(HDC dc, int width, COLORREF colour) : dc_(dc) {
    pen_ = win::CreatePen(PS_SOLID, width, colour);
    if (pen_) old_ = win::SelectObject(dc_, pen_.get());
  }
  // The old pen goes back before the member pen_ is destroyed, because GDI does not delete an
  // object that is still selected into a context.
  ~scopedPen() {
    if (old_ != nullptr) win::SelectObject(dc_, old_);
  }
  scopedPen(const scopedPen&) = delete;
  scopedPen& operator=(const scopedPen&) = delete;

 private:
  HDC dc_;
  win::GdiObject<HPEN> pen_;
  HGDIOBJ old_ = nullptr;
};

// The right and bottom edges are left out, as with any FillRect, so neighbouring rectangles may
// share a coordinate. Without a brush the area stays as it was.
void fill(HDC dc, RECT r, COLORREF colour) {
  auto brush = win::CreateSolidBrush(colour);
  if (brush) win::FillRect(dc, &r, brush.get());
}

// Runs from colour a at the left, or the top when vertical, to b at the opposite side. An empty or
// inverted rectangle draws nothing.
void gradient(HDC dc, int left, int top, int right, int bottom, COLORREF a, COLORREF b, bool vertical) {
  if (left >= right || top >= bottom) return;
  win::TRIVERTEX v[2]{};
  v[0].x = left;
  v[0].y = top;
  // Gradient channels have 16 bits: times 257 maps 0 to 0 and 255 to 65535, the full range.
  v[0].Red = static_cast<COLOR16>(red(a) * 257);
  v[0].Green = static_cast<COLOR16>(green(a) * 257);
  v[0].Blue = static_cast<COLOR16>(blue(a) * 257);
  v[1].x = right;
  v[1].y = bottom;
  v[1].Red = static_cast<COLOR16>(red(b) * 257);
  v[1].Green = static_cast<COLOR16>(green(b) * 257);
  v[1].Blue = static_cast<COLOR16>(blue(b) * 257);
  win::GRADIENT_RECT mesh{0, 1};
  win::GradientFill(dc, v, 2, &mesh, 1, vertical ? GRADIENT_FILL_RECT_V : GRADIENT_FILL_RECT_H);
}

// A one-pixel outline: left and top edges in a, right and bottom edges in b.
void frame(HDC dc, RECT r, COLORREF a, COLORREF b) {
  {
    scopedPen pen(dc, 1, a);
    win::MoveTo(dc, r.left, r.bottom - 1);
    win::LineTo(dc, r.left, r.top);
    win::LineTo(dc, r.right - 1, r.top);
  }
  scopedPen pen(dc, 1, b);
  // There is no MoveTo here: the current position belongs to the context and is still the top
  // right corner, where the first pen stopped. LineTo leaves out its end point, so that corner
  // pixel gets colour b, while the bottom left one keeps a.
  win::LineTo(dc, r.right - 1, r.bottom - 1);
  win::LineTo(dc, r.left, r.bottom - 1);
}
void raised(HDC dc, RECT r) { frame(dc, r, sys(COLOR_3DHIGHLIGHT), sys(COLOR_3DSHADOW)); }
void sunken(HDC dc, RECT r) { frame(dc, r, sys(COLOR_3DSHADOW), sys(COLOR_3DHIGHLIGHT)); }

// Uses the font and background mode already selected in the context; only the colour is set here.
// The rectangle is a copy, so DrawText cannot alter the caller's.
void text(HDC dc, std::wstring_view s, RECT r, COLORREF colour, UINT format) {
  win::SetTextColor(dc, colour);
  win::DrawText(dc, s, &r, format);
}

RECT inset(RECT r, int d) { return RECT{r.left + d, r.top + d, r.right - d, r.bottom - d}; }
RECT shifted(RECT r, int d) { return RECT{r.left + d, r.top + d, r.right + d, r.bottom + d}; }
// Integer division gives 1 pixel at 96 and at 144 DPI, 2 at 192; the minimum of 1 keeps a press
// visible below 96.
int pressOffset(int dpi) { return std::max(1, dpi / 96); }

COLORREF faceColour(uint8_t state) {
  COLORREF face = sys(COLOR_BTNFACE);
  if (state == stateHot) return lighten(face, 0.35);
  if (state == statePressed) return darken(face, 0.12);
  return face;
}

// Compares identity, not content. The null test comes first because an absent element would
// otherwise equal an absent focus. The element's rect must already be set for this paint.
void focusRing(HDC dc, const paintView& v, const std::shared_ptr<Button>& element) {
  if (!element || element != v.focused) return;
  RECT r = inset(element->rect, scale(v.dpi, 3));
  win::DrawFocusRect(dc, &r);
}

// Two one-pixel outlines, one inside the other, drawn outside r so that they do not cover the
// button's own edge.
void defaultRing(HDC dc, int dpi, RECT r) {
  COLORREF c = sys(COLOR_3DDKSHADOW);
  int d = scale(dpi, 2);
  RECT outer{r.left - d, r.top - d, r.right + d, r.bottom + d};
  frame(dc, outer, c, c);
  frame(dc, inset(outer, 1), c, c);
}

// Draws an open chevron centred in the rectangle. For a width of 10, c is 3: the line starts 3
// left of and 1 above the middle, dips to 1 below it and rises again to the right.
void downArrow(HDC dc, int left, int top, int right, int bottom) {
  int s = right - left;
  if (s <= 0) return;
  int c = s < 6 ? 2 : s / 3;
  int x = left + s / 2;
  int y = top + (bottom - top) / 2;
  scopedPen pen(dc, 2, kBlack);
  win::MoveTo(dc, x - c, y - c / 2);
  win::LineTo(dc, x, y + c / 2);
  win::LineTo(dc, x + c, y - c / 2);
}

// Zero stands for no accent given, so a pure black accent also falls back to the system's caption
// colour.
COLORREF accentOf(const paintView& v) { return v.accent != 0 ? v.accent : sys(COLOR_ACTIVECAPTION); }

void drawCaption(HDC dc, int clientWidth, const paintView& v, fontMeasure& fonts) {
  const int dpi = v.dpi;
  const int strip = scale(dpi, 40);
  COLORREF accent = accentOf(v);
  COLORREF light = lighten(accent, 0.55);
  // The two halves meet in the middle at the light colour, so the strip fades from the accent and
  // back to it without a seam.
  gradient(dc, 0, 0, clientWidth / 2, strip, accent, light, false);
  gradient(dc, clientWidth / 2, 0, clientWidth, strip, light, accent, false);

  fonts.use(kTitleSize, kBoldWeight);
  win::SetBkMode(dc, kTransparent);
  win::SetTextColor(dc, sys(COLOR_CAPTIONTEXT));
  const int iconSize = scale(dpi, 24);
  if (v.icon != nullptr) win::DrawIconEx(dc, scale(dpi, 20), (strip - iconSize) / 2, v.icon, iconSize, iconSize);

  if (v.closeButton) {
    Button& b = *v.closeButton;
    // Only the copy r moves with a press; the stored rectangle stays at the unpressed place.
    b.rect = closeButtonRect(dpi, clientWidth);
    RECT r = b.rect;
    if (b.state == stateHot) {
      fill(dc, r, lighten(accent, 0.35));
      raised(dc, r);
    } else if (b.state == statePressed) {
      fill(dc, r, darken(accent, 0.12));
      sunken(dc, r);
      r = shifted(r, pressOffset(dpi));
    }
    // The cross keeps a third of the button's width clear on each side: 6 pixels for a 19 pixel
    // button.
    int i = std::max(1, static_cast<int>((b.rect.right - b.rect.left) / 3));
    scopedPen pen(dc, 2, sys(COLOR_CAPTIONTEXT));
    win::MoveTo(dc, r.left + i, r.top + i);
    win::LineTo(dc, r.right - i, r.bottom - i);
    win::MoveTo(dc, r.right - i, r.top + i);
    win::LineTo(dc, r.left + i, r.bottom - i);
  }
  const auto [titleLeft, titleRight] = captionTitleSpan(dpi, clientWidth, v.icon != nullptr);
  const fittedRow title = fitCaptionTitle(dpi, clientWidth, v.icon != nullptr, drawable(v.title), fonts);
  // The fit may have settled on another size than kTitleSize, so the font is selected again before
  // the text is drawn.
  fonts.use(title.size, kBoldWeight);
  text(dc, title.text, RECT{titleLeft, 0, titleRight, strip}, sys(COLOR_CAPTIONTEXT), kDtLeftSingleEllipsis);
}

// The label's rows, centred in the rectangle as a block.
void drawLabel(HDC dc, const fittedText& label, RECT r, int pitch, COLORREF colour) {
  const int rows = static_cast<int>(label.rows.size());
  // Two rows of pitch 14 in a height of 40 start 6 below the top. A block taller than the
  // rectangle starts above it and sticks out at both ends.
  int y = r.top + (r.bottom - r.top - rows * pitch) / 2;
  for (const auto& row : label.rows) {
    text(dc, row, RECT{r.left, y, r.right, y + pitch}, colour, kDtCentredRow);
    y += pitch;
  }
}

void drawButton(HDC dc, int dpi, Button& b, const fittedButton& fit, fontMeasure& fonts) {
  RECT r = b.rect;
  fill(dc, r, faceColour(b.state));
  if (b.state == statePressed) sunken(dc, r);
  else raised(dc, r);
  // A pressed label moves right and down together with the sunken edge; b.rect itself does not
  // change.
  RECT t = b.state == statePressed ? shifted(r, pressOffset(dpi)) : r;
  fonts.use(fit.size, kNormalWeight);
  drawLabel(dc, fit.label, t, fonts.pitch(fit.size, kNormalWeight),
            b.state == stateDisabled ? sys(COLOR_GRAYTEXT) : kBlack);
}

void drawRow(HDC dc, int clientWidth, int clientHeight, const paintView& v, fontMeasure& fonts) {
  std::vector<std::wstring> labels;
  for (const auto& b : v.buttons) labels.push_back(drawable(b->Label));
  // All labels are fitted in one call, and the results are used by index: fitted[i] belongs to
  // v.buttons[i].
  auto fitted = fitButtonRow(v.dpi, clientWidth, clientHeight, labels, fonts);
  for (size_t i = 0; i < v.buttons.size(); ++i) {
    Button& b = *v.buttons[i];
    b.rect = fitted[i].rect;
    drawButton(dc, v.dpi, b, fitted[i], fonts);
    // The last button in the list is the one marked as default.
    if (i + 1 == v.buttons.size()) defaultRing(dc, v.dpi, b.rect);
    focusRing(dc, v, v.buttons[i]);
  }
}

// Needs v.language to be set; drawBody checks that before calling. The row is placed by its bottom
// edge, which comes from layoutBody.
void drawLanguageRow(HDC dc, int bottom, const paintView& v, fontMeasure& fonts) {
  const int dpi = v.dpi;
  const int m = scale(dpi, 20);
  const int top = bottom - scale(dpi, 30);
  const std::wstring label = drawable(v.languageLabel);
  int labelWidth = fonts.width(kButtonSize, kNormalWeight, label);
  fonts.use(kButtonSize, kNormalWeight);
  text(dc, label, RECT{m, top, m + labelWidth, bottom}, kBlack, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  int w = 0;
  // The widest option sets the box's width, so the box keeps its size whichever language is
  // chosen.
  for (const auto& o : v.languageOptions) w = std::max(w, fonts.width(kButtonSize, kNormalWeight, drawable(o.Name)));
  fonts.use(kButtonSize, kNormalWeight);
  Button& b = *v.language;
  int left = m + labelWidth + scale(dpi, 7);
  // The width is the widest name, 8 of padding on either side and 18 for the arrow, all but the
  // name scaled. With a name of 60 and unscaled numbers that makes 94: text from 8 to 76, arrow
  // from 76 to 86.
  b.rect = RECT{left, top, left + w + scale(dpi, 18) + 2 * scale(dpi, 8), bottom};
  fill(dc, b.rect, faceColour(b.state));
  if (b.state == statePressed) sunken(dc, b.rect);
  else raised(dc, b.rect);
  int d = b.state == statePressed ? pressOffset(dpi) : 0;
  RECT t{b.rect.left + scale(dpi, 8) + d, top + d, b.rect.right - scale(dpi, 18) + d, bottom + d};
  text(dc, drawable(languageShown(v.languageOptions, v.languageCurrent)), t, kBlack, kDtLeftSingleEllipsis);
  downArrow(dc, b.rect.right - scale(dpi, 18) + d, top + d, b.rect.right - scale(dpi, 8) + d, bottom + d);
  focusRing(dc, v, v.language);
}

void drawDetails(HDC dc, int clientWidth, int top, int bottom, const paintView& v, fontMeasure& fonts, paintedView& out) {
  const int m = scale(v.dpi, 20);
  std::vector<std::wstring> lines;
  for (const auto& line : v.details) lines.push_back(drawable(line));
  // v.detailsOffset is the offset asked for; the one reported in fit.fit goes back to the window
  // with the limits.
  const fittedDetails fit = fitDetails(v.dpi, clientWidth, top, bottom, lines, fonts, v.detailsOffset, v.failed);
  const int pitch = fonts.pitch(kDetailSize, kNormalWeight);
  fonts.use(kDetailSize, kNormalWeight);
  for (const auto& row : fit.rows) {
    text(dc, row.text, RECT{m, row.top, clientWidth - m, row.top + pitch}, kDetailGrey, kDtRow);
    out.details.push_back(row.text);
  }
  // Window's scrolling works from this: scrollDetailsBy starts at its offset, and scrollDetailsTo
  // clamps to its maxOffset.
  out.detailsFit = fit.fit;
  const auto [track, thumb] = scrollBarRects(v.dpi, clientWidth, fit.fit);
  out.scrollTrack = track;
  out.scrollThumb = thumb;
  // With nothing to scroll, scrollBarRects gives empty rectangles and no bar is drawn;
  // scrollBarDown makes the same test on the track before it takes a press.
  if (track.right > track.left) {
    fill(dc, track, darken(sys(COLOR_BTNFACE), 0.06));
    fill(dc, thumb, sys(COLOR_3DSHADOW));
  }
}

// Returns the width actually filled, never below 0. The fill keeps one pixel clear on each side
// for the sunken outline, which progressFill has already taken off the width.
int drawProgress(HDC dc, RECT r, const paintView& v) {
  fill(dc, r, kWhite);
  sunken(dc, r);
  int f = progressFill(r.right - r.left, v.progress);
  if (f > 0) {
    COLORREF accent = accentOf(v);
    gradient(dc, r.left + 1, r.top + 1, r.left + 1 + f, r.bottom - 1, accent, lighten(accent, 0.45), true);
  }
  return std::max(0, f);
}

void drawBody(HDC dc, int clientWidth, int clientHeight, const paintView& v, fontMeasure& fonts, paintedView& out) {
  const int dpi = v.dpi;
  // The headline is fitted first because the number of its rows decides where the details may
  // begin.
  const fittedText headline = fitHeadline(dpi, clientWidth, drawable(v.status), fonts);
  const RECT box = headlineRect(dpi, clientWidth);
  const int headlineBottom = box.top + headlineHeight(dpi, headline, fonts);
  {
    const int pitch = fonts.pitch(kHeadlineSize, kNormalWeight);
    fonts.use(kHeadlineSize, kNormalWeight);
    win::SetBkMode(dc, kTransparent);
    int y = box.top;
    for (const auto& row : headline.rows) {
      text(dc, row, RECT{box.left, y, box.right, y + pitch}, v.failed ? kFailRed : kBlack, kDtRow);
      y += pitch;
    }
    out.headline = headline.rows;
  }
  const bool bar = progressBarShown(v.failed, v.buttons.size(), v.progress);
  // The language row's place is kept when languageRow is set even if there is no box to draw in
  // it, so the details and the bar do not move.
  auto body = layoutBody(dpi, clientWidth, clientHeight, v.languageRow || v.language != nullptr, bar, headlineBottom);
  if (!v.buttons.empty()) drawRow(dc, clientWidth, clientHeight, v, fonts);
  if (v.language) {
    drawLanguageRow(dc, body.languageBottom, v, fonts);
    out.languageBox = v.language->rect;
    out.languageShown = drawable(languageShown(v.languageOptions, v.languageCurrent));
  }
  drawDetails(dc, clientWidth, body.detailsTop, body.detailsBottom, v, fonts, out);
  if (body.progressShown) {
    out.progressShown = true;
    out.progress = body.progress;
    out.progressFilled = drawProgress(dc, body.progress, v);
  }
}

void drawFooter(HDC dc, int clientWidth, int clientHeight, const paintView& v, fontMeasure& fonts, paintedView& out) {
  if (v.footer.empty() && !v.checkbox) return;
  const int dpi = v.dpi;
  const int m = scale(dpi, 20);
  win::SetBkMode(dc, kTransparent);
  RECT f = footerRect(dpi, clientWidth, clientHeight);
  int textLeft = m;
  if (v.checkbox) {
    Button& b = *v.checkbox;
    int fh = f.bottom - f.top;
    // The box is at most as high as the footer. For a footer of 16 and a box of 13 it starts 1
    // below the top.
    int q = std::min(fh, scale(dpi, 13));
    RECT sq{m, f.top + (fh - q) / 2, m + q, f.top + (fh - q) / 2 + q};
    COLORREF face = sys(COLOR_BTNFACE);
    COLORREF c = kWhite;
    if (b.state == stateHot) c = lighten(face, 0.6);
    else if (b.state == statePressed) c = darken(face, 0.08);
    fill(dc, sq, c);
    sunken(dc, sq);
    if (v.checked) {
      scopedPen pen(dc, 2, kCheckGreen);
      // The tick is placed in fractions of the box, so it grows with the DPI. For 13 it goes from
      // 3 right and 6 down, through 6 right and 3 above the bottom, to 2 from the right and 2
      // down.
      win::MoveTo(dc, sq.left + q / 4, sq.top + q / 2);
      win::LineTo(dc, sq.left + q / 2, sq.bottom - q / 4);
      win::LineTo(dc, sq.right - q / 5, sq.top + q / 5);
    }
    const std::wstring label = drawable(b.Label);
    int lw = fonts.width(kFooterSize, kNormalWeight, label);
    const int pitch = std::min(fh, fonts.pitch(kFooterSize, kNormalWeight));
    fonts.use(kFooterSize, kNormalWeight);
    int ll = sq.right + scale(dpi, 7);
    text(dc, label, RECT{ll, f.top, ll + lw, f.bottom}, kBlack, kDtRow);
    // The stored rectangle covers the box, the gap and the label at the footer's full height, not
    // just the square.
    b.rect = RECT{sq.left, f.top, ll + lw, f.bottom};
    // The focus rectangle goes around the label's text, not through it.
    if (v.focused == v.checkbox) {
      RECT around{ll - scale(dpi, 2), f.top - 1, std::min(ll + lw + scale(dpi, 2), clientWidth - m),
                  std::min(f.top + pitch + 1, f.bottom)};
      win::DrawFocusRect(dc, &around);
    }
    // The footer text may begin only after the label, so a long one is cut with an ellipsis
    // instead of running over it.
    textLeft = ll + lw + scale(dpi, 7);
  }
  // The footer line stands at the right in every window, with or without a check box beside it.
  if (!v.footer.empty()) {
    const std::wstring footer = drawable(v.footer);
    const int width = fonts.width(kFooterSize, kNormalWeight, footer);
    fonts.use(kFooterSize, kNormalWeight);
    text(dc, footer, RECT{textLeft, f.top, clientWidth - m, f.bottom}, kFooterGrey,
         DT_RIGHT | DT_TOP | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    // The text is aligned right, so its left edge is found from its measured width; when it has
    // been cut, it is held at textLeft.
    out.footerText = RECT{std::max(textLeft, clientWidth - m - width), f.top, clientWidth - m, f.bottom};
  }
}

void drawBorder(HDC dc, int clientWidth, int clientHeight, int dpi) {
  const int b = scale(dpi, 4);
  COLORREF hi = sys(COLOR_3DHIGHLIGHT), sh = sys(COLOR_3DSHADOW);
  gradient(dc, 0, 0, b, clientHeight, hi, sh, true);
  gradient(dc, clientWidth - b, 0, clientWidth, clientHeight, hi, sh, true);
  // The top and bottom bars come after the side gradients and cover them in the corners.
  fill(dc, RECT{0, 0, clientWidth, b}, hi);
  fill(dc, RECT{0, clientHeight - b, clientWidth, clientHeight}, sh);
}

}  // namespace

// Moves each channel the fraction f of its way to 255, rounding down: 192 with 0.35 gives 214. f
// must lie between 0 and 1 for the result to fit a byte.
COLORREF lighten(COLORREF c, double f) {
  auto ch = [f](uint8_t x) { return static_cast<uint8_t>(x + (255 - x) * f); };
  return win::RGB(ch(red(c)), ch(green(c)), ch(blue(c)));
}

// Takes the fraction f off each channel, rounding down: 192 with 0.12 gives 168. The same range of
// f applies as for lighten.
COLORREF darken(COLORREF c, double f) {
  auto ch = [f](uint8_t x) { return static_cast<uint8_t>(x * (1 - f)); };
  return win::RGB(ch(red(c)), ch(green(c)), ch(blue(c)));
}

// Centred in the 40 high caption strip, 8 inside the 4 wide border. For a width of 400 and
// unscaled numbers: left 369, top 10, right 388, bottom 29.
RECT closeButtonRect(int dpi, int width) {
  int size = scale(dpi, 19);
  int right = width - scale(dpi, 4) - scale(dpi, 8);
  int top = (scale(dpi, 40) - size) / 2;
  return RECT{right - size, top, right, top + size};
}

// Starts 20 below the caption strip. The bottom is only a nominal one-row height: drawBody
// measures the real one and uses just the top and sides.
RECT headlineRect(int dpi, int width) {
  int m = scale(dpi, 20);
  int top = m + scale(dpi, 40);
  return RECT{m, top, width - m, top + scale(dpi, 22)};
}

// The lowest line of the button row. A height of 300 gives 256 unscaled, which is 24 above the top
// of the footer.
int rowBottom(int dpi, int height) { return height - scale(dpi, 20) - scale(dpi, 16) - scale(dpi, 8); }

std::vector<RECT> buttonRects(int dpi, int width, int height, size_t count) {
  std::vector<RECT> rects(count);
  int y = rowBottom(dpi, height);
  int right = width - scale(dpi, 20);
  // Goes from the last button to the first, since the row is anchored at the right margin. For a
  // width of 400 and two buttons, unscaled, the last spans 252 to 380 and the first 114 to 242.
  // The test before the decrement keeps the unsigned index from wrapping, also for a count of 0.
  for (size_t i = count; i-- > 0;) {
    rects[i] = RECT{right - scale(dpi, 128), y - scale(dpi, 30), right, y};
    right -= scale(dpi, 128) + scale(dpi, 10);
  }
  return rects;
}

bodyLayout layoutBody(int dpi, int width, int height, bool languageRow, bool progressBar, int headlineBottom) {
  bodyLayout l;
  const int row = scale(dpi, 30) + scale(dpi, 10);
  // From here y only moves up, each part taking its place from the bottom. For a height of 300,
  // unscaled, y is 216; a language row ends there and moves it to 176; a bar then takes 158 to
  // 176, and the details end at 152.
  int y = rowBottom(dpi, height) - row;  // the button row's place
  if (languageRow) {
    l.languageBottom = y;
    y -= row;
  }
  l.progressShown = progressBar;
  // A headlineBottom of 0 or less means it was not measured; the nominal one-row headline stands
  // in.
  if (headlineBottom <= 0) headlineBottom = headlineRect(dpi, width).bottom;
  l.detailsTop = headlineBottom + scale(dpi, 4);
  l.detailsBottom = l.progressShown ? y - scale(dpi, 18) - scale(dpi, 6) : y;
  if (l.progressShown) {
    int m = scale(dpi, 20);
    l.progress = RECT{m, y - scale(dpi, 18), width - m, y};
  }
  return l;
}

// A failure hides the bar. Without buttons it shows even for a negative progress, as an empty
// trough; with buttons it needs a progress of at least 0.
bool progressBarShown(bool failed, size_t buttons, double progress) {
  return !failed && (buttons == 0 || progress >= 0);
}

std::pair<RECT, RECT> scrollBarRects(int dpi, int width, const detailFit& fit) {
  if (fit.maxOffset <= 0 || fit.bandBottom <= fit.bandTop) return {};
  const int m = scale(dpi, 20);
  // The bar lies in the right margin, beyond the place where drawDetails ends its rows, so it
  // never covers text.
  const int left = width - m + scale(dpi, 6), right = left + std::max(3, scale(dpi, 5));
  const RECT track{left, fit.bandTop, right, fit.bandBottom};
  const int height = fit.bandBottom - fit.bandTop;
  const int rows = std::max(1, fit.totalRows - fit.keptRows);
  // The thumb's share of the track is the page's share of the rows that scroll: page 5 of 20 rows
  // in a height of 100 gives 25. The lower limit is itself held to the height, because std::clamp
  // needs its limits in order.
  const int thumbHeight = std::clamp(height * fit.page / rows, std::min(height, scale(dpi, 16)), height);
  // At the greatest offset the thumb ends exactly at the track's end. With 75 of free track,
  // offset 6 of 15 puts it 30 down; scrollBarDrag applies the same ratio the other way round.
  const int top = fit.bandTop + (height - thumbHeight) * fit.offset / fit.maxOffset;
  return {track, RECT{left, top, right, top + thumbHeight}};
}

int progressFill(int width, double p) {
  if (!(p > 0)) return 0;  // also not a number
  // The 2 is the outline's pixels: a width of 202 at 0.5 gives 100. Progress above 1 counts as
  // full.
  return static_cast<int>(std::trunc((width - 2) * std::min(p, 1.0)));
}

RECT footerRect(int dpi, int width, int height) {
  int bottom = height - scale(dpi, 4);
  return RECT{0, bottom - scale(dpi, 16), width, bottom};
}

std::string languageShown(const std::vector<LanguageOption>& options, const std::string& current) {
  for (const auto& o : options) {
    if (o.Code == current) return o.Name;
  }
  // An unknown code is shown as it is, so the box still says what is set.
  return current;
}

void drawListEntry(HDC dc, int dpi, RECT r, const std::string& name, bool current, bool selected) {
  fill(dc, r, sys(selected ? COLOR_HIGHLIGHT : COLOR_MENU));
  const COLORREF ink = sys(selected ? COLOR_HIGHLIGHTTEXT : COLOR_MENUTEXT);
  fontMeasure fonts(dc, dpi);
  fonts.use(kButtonSize, kNormalWeight);
  win::SetBkMode(dc, kTransparent);
  // The 18 at the right are kept free in every entry, ticked or not, so that names are cut at the
  // same place.
  RECT t{r.left + scale(dpi, 8), r.top, r.right - scale(dpi, 18), r.bottom};
  text(dc, drawable(name), t, ink, kDtLeftSingleEllipsis);
  if (current) {
    const int q = scale(dpi, 10);
    const int left = r.right - scale(dpi, 18), top = r.top + (r.bottom - r.top - q) / 2;
    scopedPen pen(dc, 2, ink);
    win::MoveTo(dc, left + q / 4, top + q / 2);
    win::LineTo(dc, left + q / 2, top + q - q / 4);
    win::LineTo(dc, left + q - q / 5, top + q / 5);
  }
}

paintedView drawWindow(HDC dc, int width, int height, const paintView& v) {
  // Starts with defaults, so parts that are not drawn in this paint report nothing left from an
  // earlier one.
  paintedView out;
  fill(dc, RECT{0, 0, width, height}, sys(COLOR_BTNFACE));
  fontMeasure fonts(dc, v.dpi);
  drawCaption(dc, width, v, fonts);
  drawBody(dc, width, height, v, fonts, out);
  drawFooter(dc, width, height, v, fonts, out);
  // The border comes last so that it lies over the caption strip, which is painted out to the
  // window's edges.
  drawBorder(dc, width, height, v.dpi);
  return out;
}

}  // namespace ui

#include "ui/paint.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/window.h"
#include "win/win.h"

namespace ui {

namespace {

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
constexpr UINT kDtCenterSingle = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
constexpr UINT kDtLeftSingleEllipsis = DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS;
constexpr UINT kDtTopSingleEllipsis = DT_LEFT | DT_TOP | DT_SINGLELINE | DT_END_ELLIPSIS;
constexpr DWORD kSrcCopy = 0xCC0020;

COLORREF sys(int index) { return win::GetSysColor(index); }

// A font for one drawing step, selected while it lives; the previous font is selected again before
// the font is deleted.
class scopedFont {
 public:
  scopedFont(HDC dc, int dpi, int size, int weight) : dc_(dc) {
    win::LOGFONT lf{};
    lf.lfHeight = -scale(dpi, size);
    lf.lfWeight = weight;
    lf.lfCharSet = 204;   // RUSSIAN_CHARSET
    lf.lfQuality = 5;     // CLEARTYPE_QUALITY
    std::wcsncpy(lf.lfFaceName, L"Segoe UI", 31);
    font_ = win::CreateFontIndirect(&lf);
    if (font_) old_ = win::SelectObject(dc_, font_.get());
  }
  ~scopedFont() {
    if (old_ != nullptr) win::SelectObject(dc_, old_);
  }
  scopedFont(const scopedFont&) = delete;
  scopedFont& operator=(const scopedFont&) = delete;

 private:
  HDC dc_;
  win::GdiObject<HFONT> font_;
  HGDIOBJ old_ = nullptr;
};

// A pen selected while it lives.
class scopedPen {
 public:
  scopedPen(HDC dc, int width, COLORREF colour) : dc_(dc) {
    pen_ = win::CreatePen(PS_SOLID, width, colour);
    if (pen_) old_ = win::SelectObject(dc_, pen_.get());
  }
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

void fill(HDC dc, RECT r, COLORREF colour) {
  auto brush = win::CreateSolidBrush(colour);
  if (brush) win::FillRect(dc, &r, brush.get());
}

void gradient(HDC dc, int left, int top, int right, int bottom, COLORREF a, COLORREF b, bool vertical) {
  if (left >= right || top >= bottom) return;
  win::TRIVERTEX v[2]{};
  v[0].x = left;
  v[0].y = top;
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
  win::LineTo(dc, r.right - 1, r.bottom - 1);
  win::LineTo(dc, r.left, r.bottom - 1);
}
void raised(HDC dc, RECT r) { frame(dc, r, sys(COLOR_3DHIGHLIGHT), sys(COLOR_3DSHADOW)); }
void sunken(HDC dc, RECT r) { frame(dc, r, sys(COLOR_3DSHADOW), sys(COLOR_3DHIGHLIGHT)); }

void text(HDC dc, std::string_view s, RECT r, COLORREF colour, UINT format) {
  win::SetTextColor(dc, colour);
  win::DrawText(dc, s, &r, format);
}

RECT inset(RECT r, int d) { return RECT{r.left + d, r.top + d, r.right - d, r.bottom - d}; }
RECT shifted(RECT r, int d) { return RECT{r.left + d, r.top + d, r.right + d, r.bottom + d}; }
int pressOffset(int dpi) { return std::max(1, dpi / 96); }

COLORREF faceColour(uint8_t state) {
  COLORREF face = sys(COLOR_BTNFACE);
  if (state == stateHot) return lighten(face, 0.35);
  if (state == statePressed) return darken(face, 0.12);
  return face;
}

void focusRing(HDC dc, const paintView& v, const std::shared_ptr<Button>& element) {
  if (!element || element != v.focused) return;
  RECT r = inset(element->rect, scale(v.dpi, 3));
  win::DrawFocusRect(dc, &r);
}

void defaultRing(HDC dc, int dpi, RECT r) {
  COLORREF c = sys(COLOR_3DDKSHADOW);
  int d = scale(dpi, 2);
  RECT outer{r.left - d, r.top - d, r.right + d, r.bottom + d};
  frame(dc, outer, c, c);
  frame(dc, inset(outer, 1), c, c);
}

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

COLORREF accentOf(const paintView& v) { return v.accent != 0 ? v.accent : sys(COLOR_ACTIVECAPTION); }

void drawCaption(HDC dc, int W, const paintView& v) {
  const int dpi = v.dpi;
  const int strip = scale(dpi, 40);
  COLORREF accent = accentOf(v);
  COLORREF light = lighten(accent, 0.55);
  gradient(dc, 0, 0, W / 2, strip, accent, light, false);
  gradient(dc, W / 2, 0, W, strip, light, accent, false);

  scopedFont font(dc, dpi, 15, 700);
  win::SetBkMode(dc, kTransparent);
  win::SetTextColor(dc, sys(COLOR_CAPTIONTEXT));
  const int iconSize = scale(dpi, 24);
  if (v.icon != nullptr) win::DrawIconEx(dc, scale(dpi, 20), (strip - iconSize) / 2, v.icon, iconSize, iconSize);

  int titleRight = W - scale(dpi, 20);
  if (v.closeButton) {
    Button& b = *v.closeButton;
    b.rect = closeButtonRect(dpi, W);
    RECT r = b.rect;
    if (b.state == stateHot) {
      fill(dc, r, lighten(accent, 0.35));
      raised(dc, r);
    } else if (b.state == statePressed) {
      fill(dc, r, darken(accent, 0.12));
      sunken(dc, r);
      r = shifted(r, pressOffset(dpi));
    }
    int i = std::max(1, static_cast<int>((b.rect.right - b.rect.left) / 3));
    scopedPen pen(dc, 2, sys(COLOR_CAPTIONTEXT));
    win::MoveTo(dc, r.left + i, r.top + i);
    win::LineTo(dc, r.right - i, r.bottom - i);
    win::MoveTo(dc, r.right - i, r.top + i);
    win::LineTo(dc, r.left + i, r.bottom - i);
    titleRight = b.rect.left - scale(dpi, 8);
  }
  int titleLeft = scale(dpi, 20);
  if (v.icon != nullptr) titleLeft = scale(dpi, 20) + iconSize + scale(dpi, 10);
  text(dc, v.title, RECT{titleLeft, 0, titleRight, strip}, sys(COLOR_CAPTIONTEXT), kDtLeftSingleEllipsis);
}

void drawButton(HDC dc, int dpi, Button& b) {
  RECT r = b.rect;
  fill(dc, r, faceColour(b.state));
  if (b.state == statePressed) sunken(dc, r);
  else raised(dc, r);
  RECT t = b.state == statePressed ? shifted(r, pressOffset(dpi)) : r;
  text(dc, b.Label, t, b.state == stateDisabled ? sys(COLOR_GRAYTEXT) : kBlack, kDtCenterSingle);
}

void drawRow(HDC dc, int W, int H, const paintView& v) {
  scopedFont font(dc, v.dpi, 13, 400);
  auto rects = buttonRects(v.dpi, W, H, v.buttons.size());
  for (size_t i = 0; i < v.buttons.size(); ++i) {
    Button& b = *v.buttons[i];
    b.rect = rects[i];
    drawButton(dc, v.dpi, b);
    if (i + 1 == v.buttons.size()) defaultRing(dc, v.dpi, b.rect);
    focusRing(dc, v, v.buttons[i]);
  }
}

void drawLanguageRow(HDC dc, int bottom, const paintView& v) {
  const int dpi = v.dpi;
  const int m = scale(dpi, 20);
  const int top = bottom - scale(dpi, 30);
  scopedFont font(dc, dpi, 13, 400);
  int labelWidth = win::MeasureTextWidth(dc, v.languageLabel);
  text(dc, v.languageLabel, RECT{m, top, m + labelWidth, bottom}, kBlack, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  int w = 0;
  for (const auto& o : v.languageOptions) w = std::max(w, win::MeasureTextWidth(dc, o.Name));
  Button& b = *v.language;
  int left = m + labelWidth + scale(dpi, 7);
  b.rect = RECT{left, top, left + w + scale(dpi, 18) + 2 * scale(dpi, 8), bottom};
  fill(dc, b.rect, faceColour(b.state));
  if (b.state == statePressed) sunken(dc, b.rect);
  else raised(dc, b.rect);
  int d = b.state == statePressed ? pressOffset(dpi) : 0;
  RECT t{b.rect.left + scale(dpi, 8) + d, top + d, b.rect.right - scale(dpi, 18) + d, bottom + d};
  text(dc, languageShown(v.languageOptions, v.languageCurrent), t, kBlack, kDtLeftSingleEllipsis);
  downArrow(dc, b.rect.right - scale(dpi, 18) + d, top + d, b.rect.right - scale(dpi, 8) + d, bottom + d);
  focusRing(dc, v, v.language);
}

void drawDetails(HDC dc, int W, int top, int bottom, const paintView& v) {
  const int m = scale(v.dpi, 20);
  scopedFont font(dc, v.dpi, 12, 400);
  win::SetTextColor(dc, kDetailGrey);
  // Measure only as many lines as can still get a place.
  std::vector<int> measured;
  int t = top;
  for (const auto& line : v.details) {
    if (bottom < t + scale(v.dpi, 16)) break;
    int h = std::max(win::MeasureText(dc, line, W - 2 * m), scale(v.dpi, 16));
    measured.push_back(h);
    t += h + scale(v.dpi, 6);
  }
  auto heights = fitDetailLines(v.dpi, measured, top, bottom);
  t = top;
  for (size_t i = 0; i < heights.size(); ++i) {
    RECT r{m, t, W - m, t + heights[i]};
    win::DrawText(dc, v.details[i], &r, DT_LEFT | DT_TOP | DT_WORDBREAK);
    t += heights[i] + scale(v.dpi, 6);
  }
}

void drawProgress(HDC dc, RECT r, const paintView& v) {
  fill(dc, r, kWhite);
  sunken(dc, r);
  int f = progressFill(r.right - r.left, v.progress);
  if (f > 0) {
    COLORREF accent = accentOf(v);
    gradient(dc, r.left + 1, r.top + 1, r.left + 1 + f, r.bottom - 1, accent, lighten(accent, 0.45), true);
  }
}

void drawBody(HDC dc, int W, int H, const paintView& v) {
  const int dpi = v.dpi;
  {
    scopedFont font(dc, dpi, 14, 400);
    win::SetBkMode(dc, kTransparent);
    text(dc, v.status, headlineRect(dpi, W), v.failed ? kFailRed : kBlack, kDtTopSingleEllipsis);
  }
  auto body = layoutBody(dpi, W, H, v.buttons.size(), v.language != nullptr, v.failed);
  if (!v.buttons.empty()) drawRow(dc, W, H, v);
  if (v.language) drawLanguageRow(dc, body.languageBottom, v);
  drawDetails(dc, W, body.detailsTop, body.detailsBottom, v);
  if (body.progressShown) drawProgress(dc, body.progress, v);
}

void drawFooter(HDC dc, int W, int H, const paintView& v) {
  if (v.footer.empty() && !v.checkbox) return;
  const int dpi = v.dpi;
  const int m = scale(dpi, 20);
  scopedFont font(dc, dpi, 11, 400);
  win::SetBkMode(dc, kTransparent);
  RECT f = footerRect(dpi, W, H);
  int textLeft = m;
  UINT align = DT_LEFT;
  if (v.checkbox) {
    Button& b = *v.checkbox;
    int fh = f.bottom - f.top;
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
      win::MoveTo(dc, sq.left + q / 4, sq.top + q / 2);
      win::LineTo(dc, sq.left + q / 2, sq.bottom - q / 4);
      win::LineTo(dc, sq.right - q / 5, sq.top + q / 5);
    }
    int lw = win::MeasureTextWidth(dc, b.Label);
    int ll = sq.right + scale(dpi, 7);
    text(dc, b.Label, RECT{ll, f.top, ll + lw, f.bottom}, kBlack, DT_LEFT | DT_TOP | DT_SINGLELINE);
    b.rect = RECT{sq.left, f.top, ll + lw, f.bottom};
    focusRing(dc, v, v.checkbox);
    textLeft = ll + lw + scale(dpi, 7);
    align = DT_RIGHT;
  }
  if (!v.footer.empty()) {
    text(dc, v.footer, RECT{textLeft, f.top, W - m, f.bottom}, kFooterGrey,
         align | DT_TOP | DT_SINGLELINE | DT_END_ELLIPSIS);
  }
}

void drawBorder(HDC dc, int W, int H, int dpi) {
  const int b = scale(dpi, 4);
  COLORREF hi = sys(COLOR_3DHIGHLIGHT), sh = sys(COLOR_3DSHADOW);
  gradient(dc, 0, 0, b, H, hi, sh, true);
  gradient(dc, W - b, 0, W, H, hi, sh, true);
  fill(dc, RECT{0, 0, W, b}, hi);
  fill(dc, RECT{0, H - b, W, H}, sh);
}

}  // namespace

COLORREF lighten(COLORREF c, double f) {
  auto ch = [f](uint8_t x) { return static_cast<uint8_t>(x + (255 - x) * f); };
  return win::RGB(ch(red(c)), ch(green(c)), ch(blue(c)));
}

COLORREF darken(COLORREF c, double f) {
  auto ch = [f](uint8_t x) { return static_cast<uint8_t>(x * (1 - f)); };
  return win::RGB(ch(red(c)), ch(green(c)), ch(blue(c)));
}

RECT closeButtonRect(int dpi, int width) {
  int size = scale(dpi, 19);
  int right = width - scale(dpi, 4) - scale(dpi, 8);
  int top = (scale(dpi, 40) - size) / 2;
  return RECT{right - size, top, right, top + size};
}

RECT headlineRect(int dpi, int width) {
  int m = scale(dpi, 20);
  int top = m + scale(dpi, 40);
  return RECT{m, top, width - m, top + scale(dpi, 22)};
}

int rowBottom(int dpi, int height) { return height - scale(dpi, 20) - scale(dpi, 16) - scale(dpi, 8); }

std::vector<RECT> buttonRects(int dpi, int width, int height, size_t count) {
  std::vector<RECT> rects(count);
  int y = rowBottom(dpi, height);
  int right = width - scale(dpi, 20);
  for (size_t i = count; i-- > 0;) {
    rects[i] = RECT{right - scale(dpi, 128), y - scale(dpi, 30), right, y};
    right -= scale(dpi, 128) + scale(dpi, 10);
  }
  return rects;
}

bodyLayout layoutBody(int dpi, int width, int height, size_t buttons, bool language, bool failed) {
  bodyLayout l;
  int y = rowBottom(dpi, height);
  if (buttons > 0) y -= scale(dpi, 30) + scale(dpi, 10);
  if (language) {
    l.languageBottom = y;
    y -= scale(dpi, 30) + scale(dpi, 10);
  }
  l.progressShown = !failed && buttons == 0;
  l.detailsTop = headlineRect(dpi, width).bottom + scale(dpi, 4);
  l.detailsBottom = l.progressShown ? y - scale(dpi, 18) - scale(dpi, 6) : y;
  if (l.progressShown) {
    int m = scale(dpi, 20);
    l.progress = RECT{m, y - scale(dpi, 18), width - m, y};
  }
  return l;
}

int progressFill(int width, double p) {
  if (!(p > 0)) return 0;  // also not a number
  return static_cast<int>(std::trunc((width - 2) * std::min(p, 1.0)));
}

std::vector<int> fitDetailLines(int dpi, const std::vector<int>& measured, int top, int bottom) {
  const int line = scale(dpi, 16);
  std::vector<int> out;
  int t = top;
  for (int m : measured) {
    if (bottom < t + line) break;
    int h = std::max(m, line);
    if (t + h > bottom) {
      int lines = (bottom - t) / line;
      if (lines < 1) break;
      h = lines * line;
    }
    out.push_back(h);
    t += h + scale(dpi, 6);
  }
  return out;
}

RECT footerRect(int dpi, int width, int height) {
  int bottom = height - scale(dpi, 4);
  return RECT{0, bottom - scale(dpi, 16), width, bottom};
}

std::string languageShown(const std::vector<LanguageOption>& options, const std::string& current) {
  for (const auto& o : options) {
    if (o.Code == current) return o.Name;
  }
  return current;
}

void drawWindow(HDC dc, int width, int height, const paintView& v) {
  fill(dc, RECT{0, 0, width, height}, sys(COLOR_BTNFACE));
  drawCaption(dc, width, v);
  drawBody(dc, width, height, v);
  drawFooter(dc, width, height, v);
  drawBorder(dc, width, height, v.dpi);
}

}  // namespace ui

/*
 * Checks where the window's parts are placed and how they are painted. The first tests compare the
 * layout, fill and colour functions with numbers worked out in advance. The later ones build a
 * view from baseView, let ui::drawWindow paint it into an off-screen canvas, and read back single
 * pixels. Painting also writes each laid-out rectangle into the shared Button objects, so a test
 * can read those rectangles only after drawWindow has run. The pixel positions belong to a 520 by
 * 320 window at 96 DPI, the first row of the layout table, and must change with it.
 */
#include "ui/paint.h"

#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "ui/textfit.h"
#include "ui/window.h"
#include "win/win.h"

namespace {

using ui::scale;

// RECT has no comparison operator of its own, so the four edges are compared one by one.
bool sameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::string show(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// --- layout ---------------------------------------------------------------------------------------

struct layoutCase {
  int dpi;
  RECT close, headline;
  // Lower edge of the button row; the rightmost button's bottom has the same value in each case.
  int rowBottom;
  RECT lastButton, secondLast, progress;
  int footerTop, footerBottom;
};

// Each length is scaled and truncated before it is added or subtracted. At 120 DPI a button is 30
// * 1.25 = 37.5, so 37 pixels high, and its top is 345 - 37 = 308. Scaling the finished 96 DPI
// edge would give 246 * 1.25 = 307.5, so 307.
TEST(Layout, MeasuresScaleWithTheDpiEachTruncatedOnItsOwn) {
  const layoutCase cases[] = {
      // dpi   close button        headline            y0   rightmost button     the one before       progress bar
      // The bar stands above the button row's place, which is kept while the row is empty.
      {96, {489, 10, 508, 29}, {20, 60, 500, 82}, 276, {372, 246, 500, 276}, {234, 246, 362, 276}, {20, 218, 500, 236}, 300, 316},
      {120, {612, 13, 635, 36}, {25, 75, 625, 102}, 345, {465, 308, 625, 345}, {293, 308, 453, 345}, {25, 274, 625, 296}, 375, 395},
      {144, {734, 16, 762, 44}, {30, 90, 750, 123}, 414, {558, 369, 750, 414}, {351, 369, 543, 414}, {30, 327, 750, 354}, 450, 474},
      {192, {978, 21, 1016, 59}, {40, 120, 1000, 164}, 552, {744, 492, 1000, 552}, {468, 492, 724, 552}, {40, 436, 1000, 472}, 600, 632},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dpi " + std::to_string(c.dpi));
    // The window itself grows with the DPI too: at 144 it is 780 by 480.
    const int width = scale(c.dpi, 520), height = scale(c.dpi, 320);
    EXPECT_TRUE(sameRect(ui::closeButtonRect(c.dpi, width), c.close)) << show(ui::closeButtonRect(c.dpi, width));
    EXPECT_TRUE(sameRect(ui::headlineRect(c.dpi, width), c.headline)) << show(ui::headlineRect(c.dpi, width));
    EXPECT_EQ(ui::rowBottom(c.dpi, height), c.rowBottom);
    auto rects = ui::buttonRects(c.dpi, width, height, 3);
    // A fatal check, because the lines below index the vector up to 2.
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_TRUE(sameRect(rects[2], c.lastButton)) << show(rects[2]);
    EXPECT_TRUE(sameRect(rects[1], c.secondLast)) << show(rects[1]);
    // Right edges width - m - k * (S(128) + S(10)).
    EXPECT_EQ(rects[0].right, width - scale(c.dpi, 20) - 2 * (scale(c.dpi, 128) + scale(c.dpi, 10)));
    auto body = ui::layoutBody(c.dpi, width, height, false, true);
    ASSERT_TRUE(body.progressShown);
    EXPECT_TRUE(sameRect(body.progress, c.progress)) << show(body.progress);
    auto footer = ui::footerRect(c.dpi, width, height);
    EXPECT_EQ(footer.top, c.footerTop);
    EXPECT_EQ(footer.bottom, c.footerBottom);
  }
  // 19 * 144 / 96 is 28.5 and 13 * 144 / 96 is 19.5, so these two tell truncation from rounding
  // up.
  EXPECT_EQ(scale(144, 19), 28);
  EXPECT_EQ(scale(144, 13), 19);
  EXPECT_NE(scale(100, 16) + scale(100, 8), scale(100, 24));  // 16 + 8 against 25: each on its own
}

// Rows are stacked upwards from the button row's top at 246. A gap of 10 puts the lowest row's
// bottom at 236. With both rows, the language box takes 206 to 236 and the bar 178 to 196, and the
// details end 6 above the bar, at 172.
TEST(Layout, BodyRowsStackAboveTheKeptButtonRow) {
  struct bodyCase {
    const char* name;
    bool language, bar;
    // A 0 under languageBottom or progressTop means that the row is absent; the loop then skips
    // that check.
    int languageBottom, progressTop, detailsBottom;
  } cases[] = {
      {"the bar above the button row's place", false, true, 0, 218, 212},
      {"language row, no bar", true, false, 236, 0, 196},
      {"the bar above the language row", true, true, 236, 178, 172},
      {"details down to the button row's place", false, false, 0, 0, 236},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ui::layoutBody(96, 520, 320, c.language, c.bar);
    EXPECT_EQ(l.detailsTop, 86);
    EXPECT_EQ(l.detailsBottom, c.detailsBottom);
    EXPECT_EQ(l.progressShown, c.bar);
    if (c.language) {
      EXPECT_EQ(l.languageBottom, c.languageBottom);
    }
    if (c.bar) {
      EXPECT_EQ(l.progress.top, c.progressTop);
    }
  }
  // A negative progress means that no value is known. Without buttons the bar is shown all the
  // same, with buttons it needs a value, and a failure hides it whatever the value is.
  struct barCase {
    const char* name;
    bool failed;
    size_t buttons;
    double progress;
    bool shown;
  } bars[] = {
      {"a run without a value yet", false, 0, -1, true},
      {"a question without progress", false, 3, -1, false},
      {"the final view keeps its full bar", false, 2, 1, true},
      {"a failure view never", true, 0, 0.5, false},
  };
  for (const auto& b : bars) EXPECT_EQ(ui::progressBarShown(b.failed, b.buttons, b.progress), b.shown) << b.name;
}

// One pixel of border on each side leaves 478 of the 480 for the fill: 0.25 gives 119.5, cut to
// 119. Values outside 0 to 1 are clamped. NaN needs a case of its own, since it compares false
// with every bound and has no defined conversion to int.
TEST(Layout, ProgressFill) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct {
    double p;
    int filled;
  } cases[] = {{0.5, 239}, {2, 478}, {1, 478}, {-1, 0}, {0, 0}, {nan, 0}, {0.001, 0}, {0.25, 119}};
  for (const auto& c : cases) EXPECT_EQ(ui::progressFill(480, c.p), c.filled) << c.p;
}

// Lightening moves a channel towards 255 by the given share: 100 + 155 * 0.55 = 185.25, so 185.
// Darkening scales it towards 0: 255 * 0.88 = 224.4, so 224.
TEST(Colours, LightenAndDarkenTruncateEachChannel) {
  EXPECT_EQ(ui::lighten(win::RGB(0, 100, 200), 0.55), win::RGB(140, 185, 230));
  EXPECT_EQ(ui::darken(win::RGB(100, 200, 255), 0.12), win::RGB(88, 176, 224));
  EXPECT_EQ(ui::lighten(win::RGB(255, 255, 255), 0.35), win::RGB(255, 255, 255));
  EXPECT_EQ(ui::darken(win::RGB(1, 2, 3), 0), win::RGB(1, 2, 3));
}

TEST(Layout, LanguageBoxShowsTheCurrentNameOrTheCode) {
  std::vector<ui::LanguageOption> options{{"en", "English"}, {"gr", "Ελληνικά"}};
  EXPECT_EQ(ui::languageShown(options, "gr"), "Ελληνικά");
  // A code with no matching option is shown as it is, so the box is not left blank.
  EXPECT_EQ(ui::languageShown(options, "xx"), "xx");
}

// --- painting into an off-screen bitmap ---------------------------------------------------------------

const win::Proc<decltype(::CreateDIBSection)> pCreateDIBSection{L"gdi32.dll", "CreateDIBSection"};

// A 32-bit top-down bitmap selected into a memory DC.
class canvas {
 public:
  canvas(int w, int h) : w_(w), h_(h) {
    dc_ = win::CreateCompatibleDC(nullptr);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    // The negative height makes row 0 the top one, which at() relies on. Rows of 32-bit pixels
    // need no padding, so a row is exactly w_ pixels long.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_.reset(pCreateDIBSection(dc_.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    bits_ = static_cast<const uint32_t*>(bits);
    // The DC's first bitmap is kept so that the destructor can put it back.
    old_ = win::SelectObject(dc_.get(), bitmap_.get());
  }
  // Runs before the members are released. GDI does not delete a bitmap that is still selected into
  // a DC, so ours has to be deselected first.
  ~canvas() { win::SelectObject(dc_.get(), old_); }
  HDC dc() const { return dc_.get(); }
  // False when the bitmap could not be created. Tests must assert this before painting, because
  // at() would then read through a null pointer.
  bool ok() const { return bits_ != nullptr; }
  // Coordinates are not checked against the bitmap's size. The channels are taken apart and
  // rebuilt because a bitmap pixel has blue in its low byte and a COLORREF has red there.
  COLORREF at(int x, int y) const {
    uint32_t p = bits_[y * w_ + x];  // 0x00RRGGBB
    return win::RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }

 private:
  int w_, h_;
  win::MemoryDC dc_;
  win::GdiObject<HBITMAP> bitmap_;
  HGDIOBJ old_ = nullptr;
  // Points into memory that belongs to bitmap_, so it is valid only as long as that is.
  const uint32_t* bits_ = nullptr;
};

// The tolerance applies to each channel alone: with 3, (0,0,200) matches (3,0,197) but not
// (4,0,200). The casts to int matter, since an unsigned difference would wrap instead of going
// negative.
bool similar(COLORREF a, COLORREF b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

ui::paintView baseView() {
  ui::paintView v;
  v.dpi = 96;
  v.accent = win::RGB(0, 0, 200);
  v.title = "Title";
  v.status = "Headline";
  v.footer = "Footer";
  // drawWindow writes the close button's rectangle into this object, so each view gets a fresh
  // one.
  v.closeButton = std::make_shared<ui::Button>();
  return v;
}

TEST(Paint, KeyColoursOfTheProgressView) {
  canvas c(520, 320);
  ASSERT_TRUE(c.ok());
  auto v = baseView();
  // The bar spans 20 to 500. Inside its border, half of 478 is 239 filled columns, 21 to 259, so
  // column 261 is already empty.
  v.progress = 0.5;
  ui::drawWindow(c.dc(), 520, 320, v);

  // System colours are read when the test runs, so the expectations hold under any Windows colour
  // scheme.
  const COLORREF face = win::GetSysColor(COLOR_BTNFACE);
  EXPECT_EQ(c.at(300, 150), face);                                     // body background
  EXPECT_EQ(c.at(100, 1), win::GetSysColor(COLOR_3DHIGHLIGHT));        // top border
  EXPECT_EQ(c.at(100, 318), win::GetSysColor(COLOR_3DSHADOW));         // bottom border
  EXPECT_EQ(c.at(20, 225), win::GetSysColor(COLOR_3DSHADOW));          // the bar's sunken left edge
  EXPECT_TRUE(similar(c.at(22, 219), v.accent, 3)) << std::hex << c.at(22, 219);  // filled part, top row
  EXPECT_TRUE(similar(c.at(259, 219), v.accent, 3));                     // last filled column (21 + 239 - 1)
  EXPECT_EQ(c.at(261, 225), win::RGB(255, 255, 255));                  // the empty part
  EXPECT_TRUE(similar(c.at(5, 20), v.accent, 4));                         // caption's left end
  EXPECT_TRUE(similar(c.at(260, 20), ui::lighten(v.accent, 0.55), 4));    // caption's middle
  EXPECT_TRUE(sameRect(v.closeButton->rect, RECT{489, 10, 508, 29}));
}

// An accent of 0 selects the system's caption colour; black has the same value and so cannot be
// chosen as an accent. Progress is set to 1 to show that the failure alone removes the bar: both
// points at y 225 would otherwise lie on it.
TEST(Paint, FailureViewHasNoBarAndAccentZeroFollowsTheSystem) {
  canvas c(520, 320);
  ASSERT_TRUE(c.ok());
  auto v = baseView();
  v.accent = 0;
  v.failed = true;
  v.progress = 1;
  ui::drawWindow(c.dc(), 520, 320, v);
  EXPECT_EQ(c.at(300, 225), win::GetSysColor(COLOR_BTNFACE));
  EXPECT_EQ(c.at(20, 225), win::GetSysColor(COLOR_BTNFACE));
  EXPECT_TRUE(similar(c.at(260, 20), ui::lighten(win::GetSysColor(COLOR_ACTIVECAPTION), 0.55), 4));
}

TEST(Paint, RowButtonsGetTheirRectanglesFacesAndTheDefaultRing) {
  canvas c(520, 320);
  ASSERT_TRUE(c.ok());
  auto v = baseView();
  auto a = std::make_shared<ui::Button>(), b = std::make_shared<ui::Button>();
  a->Label = "A";
  b->Label = "B";
  a->state = ui::stateHot;
  b->state = ui::statePressed;
  // The order decides the place: the last button stands rightmost, and the others follow to its
  // left.
  v.buttons = {a, b};
  v.closeButton->state = ui::stateHot;
  ui::drawWindow(c.dc(), 520, 320, v);

  EXPECT_TRUE(sameRect(b->rect, RECT{372, 246, 500, 276})) << show(b->rect);
  EXPECT_TRUE(sameRect(a->rect, RECT{234, 246, 362, 276})) << show(a->rect);
  const COLORREF face = win::GetSysColor(COLOR_BTNFACE);
  // Three pixels in from the corner lies past the edge lines and clear of the label, so the plain
  // face colour is read.
  EXPECT_EQ(c.at(a->rect.left + 3, a->rect.top + 3), ui::lighten(face, 0.35));
  EXPECT_EQ(c.at(b->rect.left + 3, b->rect.top + 3), ui::darken(face, 0.12));
  EXPECT_EQ(c.at(a->rect.left, a->rect.top + 10), win::GetSysColor(COLOR_3DHIGHLIGHT));  // raised
  EXPECT_EQ(c.at(b->rect.left, b->rect.top + 10), win::GetSysColor(COLOR_3DSHADOW));     // sunken
  // The default ring marks the last button only: two lines 2 and 1 pixels outside it.
  const COLORREF ring = win::GetSysColor(COLOR_3DDKSHADOW);
  EXPECT_EQ(c.at(b->rect.left - 2, b->rect.top + 10), ring);
  EXPECT_EQ(c.at(b->rect.left - 1, b->rect.top + 10), ring);
  EXPECT_EQ(c.at(a->rect.left - 2, a->rect.top + 10), face);
  // No progress bar with buttons.
  EXPECT_EQ(c.at(300, 235), face);
  // The hot close button is filled with the lightened accent.
  EXPECT_EQ(c.at(489, 15), win::GetSysColor(COLOR_3DHIGHLIGHT));
  EXPECT_EQ(c.at(492, 26), ui::lighten(v.accent, 0.35));
}

TEST(Paint, LanguageBoxAndCheckBoxAreLaidOut) {
  canvas c(520, 320);
  ASSERT_TRUE(c.ok());
  auto v = baseView();
  v.language = std::make_shared<ui::Button>();
  v.languageLabel = "Game language:";
  v.languageOptions = {{"en", "English"}, {"ru", "Русский"}};
  v.languageCurrent = "ru";
  v.checkbox = std::make_shared<ui::Button>();
  v.checkbox->Label = "Start with Windows";
  v.checked = true;
  ui::drawWindow(c.dc(), 520, 320, v);

  // The language row stands above the button row's place.
  const RECT& box = v.language->rect;
  EXPECT_EQ(box.bottom, 236);
  EXPECT_EQ(box.top, 206);
  // The box starts after its label, whose width depends on the font, so only lower bounds are
  // checked for the horizontal edges.
  EXPECT_GT(box.left, 20 + 7);
  EXPECT_GT(box.right - box.left, 18 + 16);
  const RECT& check = v.checkbox->rect;
  EXPECT_EQ(check.left, 20);
  EXPECT_EQ(check.top, 300);
  EXPECT_EQ(check.bottom, 316);
  EXPECT_GT(check.right, 20 + 13 + 7);
  // The square: white inside, the check mark's green on its diagonal stroke.
  EXPECT_EQ(c.at(22, 302), win::RGB(255, 255, 255));
  // The stroke's exact pixels are left open: one pixel of the exact green anywhere inside the
  // square is enough.
  bool green = false;
  for (int x = 21; x < 33; ++x) {
    for (int y = 302; y < 314; ++y) green = green || c.at(x, y) == win::RGB(0, 90, 30);
  }
  EXPECT_TRUE(green);
  // The bar stands above the language row.
  EXPECT_EQ(c.at(300, 190), win::RGB(255, 255, 255));
}

TEST(Paint, TheBarStaysWhereItStoodWhileTheRowsArrive) {
  // A fresh install: "Preparing", the language box, the download, then the final view with its
  // buttons; the window keeps the language row's place from the start.
  canvas c(520, 320);
  ASSERT_TRUE(c.ok());
  auto language = std::make_shared<ui::Button>();
  auto close = std::make_shared<ui::Button>(), play = std::make_shared<ui::Button>();
  close->Label = "Close";
  play->Label = "Play";
  struct step {
    const char* name;
    bool language;
    double progress;
    bool buttons;
  } steps[] = {{"preparing", false, -1, false}, {"language box", true, 0, false}, {"downloading", true, 0.4, false},
               {"final view", true, 1, true}};
  std::vector<RECT> bars;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto v = baseView();
    // Reserves the language row while no box exists yet. Without it the bar would start at 218 in
    // the first step and jump up to 178 once the box appears.
    v.languageRow = true;
    if (s.language) {
      v.language = language;
      v.languageLabel = "Game language:";
      v.languageOptions = {{"en", "English"}};
      v.languageCurrent = "en";
    }
    v.progress = s.progress;
    if (s.buttons) v.buttons = {close, play};
    const ui::paintedView painted = ui::drawWindow(c.dc(), 520, 320, v);
    // Stops the test if a bar is missing, so bars holds one rectangle for each step and front()
    // below is valid.
    ASSERT_TRUE(painted.progressShown);
    bars.push_back(painted.progress);
  }
  for (const RECT& r : bars) EXPECT_TRUE(sameRect(r, bars.front())) << show(r) << " against " << show(bars.front());
  EXPECT_GT(play->rect.top, bars.front().bottom) << "the buttons come below the bar";
}

// Pixels of the rectangle that differ from the colour.
int inkIn(const canvas& c, RECT r, COLORREF background) {
  // The right and bottom edges are exclusive, as usual for a RECT, so an empty rectangle counts 0.
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) n += c.at(x, y) != background ? 1 : 0;
  }
  return n;
}

TEST(Paint, AmpersandsAreMeasuredAndDrawnAsCharacters) {
  canvas c(520, 320);
  ASSERT_TRUE(c.ok());
  {
    auto font = ui::windowFont(96, 12, 400);
    HGDIOBJ old = win::SelectObject(c.dc(), font.get());
    // As a mnemonic prefix "&&" would measure as one "&", and "Tom & Jerry" as "Tom _Jerry".
    EXPECT_EQ(win::MeasureTextWidth(c.dc(), "&&"), 2 * win::MeasureTextWidth(c.dc(), "&"));
    EXPECT_EQ(win::MeasureTextWidth(c.dc(), "Tom & Jerry"),
              win::MeasureTextWidth(c.dc(), "Tom ") + win::MeasureTextWidth(c.dc(), "& Jerry"));
    // The old font goes back before the block ends and releases the one selected here.
    win::SelectObject(c.dc(), old);
  }
  // A lone "&" (which a prefix would swallow) leaves ink in the headline, a detail line and a button.
  auto v = baseView();
  v.status = "&";
  v.details = {"&"};
  auto b = std::make_shared<ui::Button>();
  b->Label = "&";
  v.buttons = {b};
  ui::drawWindow(c.dc(), 520, 320, v);
  const COLORREF face = win::GetSysColor(COLOR_BTNFACE);
  EXPECT_GT(inkIn(c, RECT{20, 60, 60, 82}, face), 0) << "headline";
  EXPECT_GT(inkIn(c, RECT{20, 86, 60, 102}, face), 0) << "detail line";
  // The inset of 3 leaves out the button's edge lines, which would count as ink even without a
  // label.
  EXPECT_GT(inkIn(c, RECT{b->rect.left + 3, b->rect.top + 3, b->rect.right - 3, b->rect.bottom - 3}, face), 0) << "button";
}

// Paints the same view with and without focus and compares the two. Pixels that differ make up the
// focus mark, and none may fall inside the box around the label's ink.
TEST(Paint, CheckBoxFocusGoesAroundItsLabelNotThroughIt) {
  auto draw = [](canvas& c, bool focused) {
    auto v = baseView();
    // The footer text shares the strip from 300 to 316 with the check box and would be taken for
    // label ink.
    v.footer.clear();
    v.checkbox = std::make_shared<ui::Button>();
    v.checkbox->Label = "Start when I sign in";
    if (focused) v.focused = v.checkbox;
    ui::drawWindow(c.dc(), 520, 320, v);
  };
  canvas plain(520, 320), focused(520, 320);
  ASSERT_TRUE(plain.ok() && focused.ok());
  draw(plain, false);
  draw(focused, true);
  // The label's ink, right of the square.
  const COLORREF face = win::GetSysColor(COLOR_BTNFACE);
  // Starts inside out, so the first ink pixel sets all four edges: (40,303) gives
  // (40,303)-(41,304). The + 1 keeps right and bottom exclusive.
  RECT ink{520, 320, 0, 0};
  for (int y = 296; y < 316; ++y) {
    for (int x = 36; x < 500; ++x) {
      if (plain.at(x, y) == face) continue;
      ink = RECT{std::min<LONG>(ink.left, x), std::min<LONG>(ink.top, y), std::max<LONG>(ink.right, x + 1),
                 std::max<LONG>(ink.bottom, y + 1)};
    }
  }
  // With no ink the rectangle contains no point, and the crossing check below would pass without
  // testing anything.
  ASSERT_LT(ink.left, ink.right) << "no label drawn";
  int changed = 0;
  // Covers the full width and starts above the label's rows, so that parts of the mark outside the
  // label are found too.
  for (int y = 280; y < 320; ++y) {
    for (int x = 0; x < 520; ++x) {
      if (plain.at(x, y) == focused.at(x, y)) continue;
      ++changed;
      EXPECT_FALSE(x >= ink.left && x < ink.right && y >= ink.top && y < ink.bottom)
          << "the focus mark crosses the label at " << x << "," << y << " (ink " << show(ink) << ")";
    }
  }
  // Without this, a focus that paints nothing would pass.
  EXPECT_GT(changed, 0) << "no focus mark at all";
}

}  // namespace

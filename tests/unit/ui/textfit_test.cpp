// Fitting texts into the window's elements, over a measurer whose every character is as wide as the
// font size less 3 pixels (10 px at the button size 13) and whose rows are the size plus 3 apart, so
// the expected rows and rectangles can be worked out by hand.
#include "ui/textfit.h"

#include <windows.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint.h"

namespace {

class fixedMeasure final : public ui::measurer {
 public:
  std::vector<int> widths(int size, int, std::wstring_view text) override {
    std::vector<int> out;
    int w = 0;
    for (wchar_t c : text) {
      // The second unit of a surrogate pair adds nothing: the pair is one character.
      if (!(c >= 0xDC00 && c <= 0xDFFF)) w += size - 3;
      out.push_back(w);
    }
    return out;
  }
  int pitch(int size, int) override { return size + 3; }
};

using rows = std::vector<std::wstring>;

TEST(TextFit, RowsBreakAtBlanksAndInsideOnlyTooLongWords) {
  fixedMeasure m;  // size 13: 10 px a character
  struct {
    const char* name;
    std::wstring text;
    int width;
    rows want;
  } cases[] = {
      {"fits on one row", L"short text", 100, {L"short text"}},
      {"breaks at the last blank that fits", L"aaa bbb ccc", 70, {L"aaa bbb", L"ccc"}},
      {"a blank right after the row's end", L"aaaa bbbb", 40, {L"aaaa", L"bbbb"}},
      {"blanks at a break are dropped", L"aa    bb", 40, {L"aa", L"bb"}},
      {"a word wider than the row is broken", L"abcdefghijkl", 50, {L"abcde", L"fghij", L"kl"}},
      {"an address is broken, the words around it are not", L"at http://h/abcdefgh now", 60,
       {L"at", L"http:/", L"/h/abc", L"defgh", L"now"}},
      {"a no-break space holds its words together", L"a\u00A0b cc", 30, {L"a\u00A0b", L"cc"}},
      {"a line break always breaks", L"one\ntwo", 200, {L"one", L"two"}},
      {"at least one character a row", L"abc", 5, {L"a", L"b", L"c"}},
      {"a surrogate pair stays whole", L"ab\U0001F600cd", 30, {L"ab\U0001F600", L"cd"}},
      {"nothing for nothing", L"", 100, {}},
      // In a path a row ends after a separator, not at a blank inside a name.
      {"a path breaks after a separator", L"in C:\\Tom & Jerry\\root\\game", 150,
       {L"in", L"C:\\Tom & Jerry\\", L"root\\game"}},
      {"the words after a path break at blanks", L"D:\\a b\\c \u2014 1 MB now", 80, {L"D:\\a b\\c", L"\u2014 1 MB", L"now"}},
      {"a network path", L"\\\\srv\\Tom & Jerry\\x", 130, {L"\\\\srv\\", L"Tom & Jerry\\x"}},
      {"a path's root stays with what follows", L"at Z:\\abcdefgh", 70, {L"at", L"Z:\\abcd", L"efgh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui::wrapRows(c.text, c.width, 13, ui::kNormalWeight, m), c.want);
  }
}

TEST(TextFit, WhatDoesNotFitEndsWithAnEllipsis) {
  fixedMeasure m;
  EXPECT_EQ(ui::withEllipsis(L"abcdef", 40, 13, ui::kNormalWeight, m), L"abc\u2026");
  EXPECT_EQ(ui::withEllipsis(L"ab cdef", 40, 13, ui::kNormalWeight, m), L"ab\u2026") << "no blank before the dots";
  EXPECT_EQ(ui::withEllipsis(L"ab", 40, 13, ui::kNormalWeight, m), L"ab\u2026");
  // Never "..…": the dots follow the word, not its full stop or comma.
  EXPECT_EQ(ui::withEllipsis(L"ab.", 40, 13, ui::kNormalWeight, m), L"ab\u2026");
  EXPECT_EQ(ui::withEllipsis(L"a.exe). more", 80, 13, ui::kNormalWeight, m), L"a.exe)\u2026");
  EXPECT_EQ(ui::withEllipsis(L"ab, cd", 40, 13, ui::kNormalWeight, m), L"ab\u2026");

  auto two = ui::fitRows(L"aaa bbb ccc ddd eee", 70, 2, 13, ui::kNormalWeight, m);
  EXPECT_TRUE(two.cut);
  EXPECT_EQ(two.rows, (rows{L"aaa bbb", L"ccc dd\u2026"}));
  auto whole = ui::fitRows(L"aaa bbb ccc", 70, 2, 13, ui::kNormalWeight, m);
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.rows, (rows{L"aaa bbb", L"ccc"}));
}

// Rows shown per line, in line order.
std::vector<int> shownPerLine(const ui::detailFit& fit, size_t lines) {
  std::vector<int> out(lines, 0);
  for (const auto& slot : fit.slots) ++out[slot.line];
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

TEST(TextFit, DetailLinesAreCutAtWholeRowsOfTheRealPitch) {
  struct {
    const char* name;
    int dpi, pitch;
    std::vector<int> rowsPerLine;
    int top, bottom;
    std::vector<int> shown;
    bool cut;
  } cases[] = {
      {"three rows fit", 96, 16, {3}, 0, 100, {3}, false},
      {"three rows cut to two", 96, 16, {3, 1}, 0, 40, {2}, true},
      {"a one-row line still takes S(16)", 96, 12, {1, 1}, 0, 34, {1, 1}, false},
      {"the cut line ends the list", 96, 16, {1, 3, 1}, 0, 60, {1, 2}, true},
      {"no room for one row", 96, 16, {1}, 0, 15, {}, true},
      {"lines after a full area are dropped", 96, 16, {1, 1, 1}, 0, 37, {1}, true},
      // The font's own pitch: 15-pixel rows in 40 pixels are two rows, not 2.5.
      {"rows of 15 pixels", 96, 15, {3}, 0, 40, {2}, true},
      {"scaled minimum line", 144, 20, {1, 1}, 0, 50, {1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fit = ui::fitDetailLines(c.dpi, c.rowsPerLine, c.pitch, c.top, c.bottom);
    EXPECT_EQ(shownPerLine(fit, c.rowsPerLine.size()), c.shown);
    EXPECT_EQ(fit.cut, c.cut);
  }
}

TEST(TextFit, DetailsThatDoNotFitScrollAndAFailureKeepsItsLastLine) {
  // Four lines of 1, 3, 2 and 1 rows at 16 px, S(6) apart: a column 16 + 6 + 48 + 6 + 32 + 6 + 16 = 130
  // px tall, in an area of 60.
  const std::vector<int> lines{1, 3, 2, 1};
  struct {
    const char* name;
    int offset;
    bool keepLast;
    std::vector<std::pair<size_t, int>> shown;  // (line, row) in drawing order
    int maxOffset;
  } cases[] = {
      {"from the start", 0, false, {{0, 0}, {1, 0}, {1, 1}}, 4},
      {"one row on", 1, false, {{1, 0}, {1, 1}, {1, 2}}, 4},
      {"at the end", 4, false, {{2, 0}, {2, 1}, {3, 0}}, 4},
      {"an offset past the end is the end", 9, false, {{2, 0}, {2, 1}, {3, 0}}, 4},
      // The last line stands at the bottom; the others scroll in the 60 - 16 - 6 px above it.
      {"kept last line", 0, true, {{0, 0}, {1, 0}, {3, 0}}, 4},
      {"kept last line at the end", 4, true, {{2, 0}, {2, 1}, {3, 0}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fit = ui::fitDetailLines(96, lines, 16, 100, 160, c.offset, c.keepLast);
    std::vector<std::pair<size_t, int>> shown;
    for (const auto& slot : fit.slots) shown.emplace_back(slot.line, slot.row);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(fit.maxOffset, c.maxOffset);
    EXPECT_TRUE(fit.cut);
    EXPECT_GE(fit.slots.front().top, 100);
    EXPECT_LE(fit.slots.back().top + 16, 160);
  }
  // Every row is reached by some offset.
  std::set<std::pair<size_t, int>> seen;
  for (bool keep : {false, true}) {
    auto first = ui::fitDetailLines(96, lines, 16, 100, 160, 0, keep);
    for (int offset = 0; offset <= first.maxOffset; ++offset) {
      for (const auto& slot : ui::fitDetailLines(96, lines, 16, 100, 160, offset, keep).slots) seen.emplace(slot.line, slot.row);
    }
    EXPECT_EQ(seen.size(), 7u) << (keep ? "kept" : "plain");
    seen.clear();
  }
  // What fits whole does not scroll, kept line or not.
  auto whole = ui::fitDetailLines(96, {1, 1}, 16, 0, 100, 3, true);
  EXPECT_EQ(whole.maxOffset, 0);
  EXPECT_EQ(whole.offset, 0);
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.slots.back().top, 22) << "in its place after the line before, not at the bottom";
}

TEST(TextFit, DetailsScrollInsteadOfEndingInDots) {
  fixedMeasure m;  // size 12: 9 px a character, rows 15 apart; the body is 480 px wide at 96 DPI
  const std::wstring line(100, L'x');  // 900 px: a row of 53 characters and one of the rest
  auto all = ui::fitDetails(96, 520, 0, 200, {line, L"next"}, m);
  ASSERT_EQ(all.rows.size(), 3u);
  EXPECT_FALSE(all.cut);
  EXPECT_EQ(all.rows[0].top, 0);
  EXPECT_EQ(all.rows[1].top, 15);
  EXPECT_EQ(all.rows[2].top, 15 * 2 + 6);
  EXPECT_EQ(all.rows[2].text, L"next");

  auto top = ui::fitDetails(96, 520, 0, 30, {line, L"next"}, m);
  ASSERT_EQ(top.rows.size(), 2u);
  EXPECT_TRUE(top.cut);
  EXPECT_EQ(top.rows[1].text, std::wstring(47, L'x')) << "whole, no dots: the rest is a scroll away";
  auto end = ui::fitDetails(96, 520, 0, 30, {line, L"next"}, m, top.fit.maxOffset);
  ASSERT_FALSE(end.rows.empty());
  EXPECT_EQ(end.rows.back().text, L"next");
}

TEST(TextFit, ButtonsGrowForTheirLabelsThenShrinkTheFontThenTakeTwoRows) {
  fixedMeasure m;  // 10 px a character at 13, padding 6 a side: 11 characters fit 128 px
  auto widthsOf = [](const std::vector<ui::fittedButton>& row) {
    std::vector<int> w;
    for (const auto& b : row) w.push_back(b.rect.right - b.rect.left);
    return w;
  };
  // Short labels: the spec's row, S(128) apart by S(10), the last one ending at W - m.
  auto plain = ui::fitButtonRow(96, 520, 320, {L"Close", L"Play"}, m);
  EXPECT_EQ(widthsOf(plain), (std::vector<int>{128, 128}));
  EXPECT_EQ(plain[1].rect.right, 500);
  EXPECT_EQ(plain[0].rect.right, 362);
  EXPECT_EQ(plain[1].rect.bottom, 276);
  EXPECT_EQ(plain[1].label.rows, rows{L"Play"});
  EXPECT_EQ(plain[1].size, 13);

  // A longer label widens its own button only.
  auto wide = ui::fitButtonRow(96, 520, 320, {L"Download from the site", L"Close"}, m);
  EXPECT_EQ(widthsOf(wide), (std::vector<int>{22 * 10 + 12, 128}));
  EXPECT_EQ(wide[0].size, 13);
  EXPECT_FALSE(wide[0].label.cut);

  // Four long labels in 480 px: the room (450 px less the gaps) is shared out, the fonts shrink,
  // and what still does not fit takes a second row.
  auto full = ui::fitButtonRow(96, 520, 320, {L"Update now", L"Remind me later", L"Skip this version", L"Close"}, m);
  ASSERT_EQ(full.size(), 4u);
  int total = 0;
  for (const auto& b : full) total += b.rect.right - b.rect.left;
  EXPECT_LE(total, 480 - 3 * 10);
  EXPECT_GE(full[0].rect.left, 20) << "the row stays inside the window";
  for (const auto& b : full) {
    SCOPED_TRACE(testing::PrintToString(b.label.rows));
    EXPECT_FALSE(b.label.cut);
    EXPECT_GE(b.size, ui::kButtonFloorSize);
    for (const auto& r : b.label.rows) EXPECT_LE(m.width(b.size, 400, r), b.rect.right - b.rect.left - 12);
  }
  EXPECT_EQ(full[1].label.rows.size(), 2u) << "\"Remind me later\" takes two rows";

  // A label that cannot fit even so ends with "…" at the floor size (a word is not split in two rows).
  auto hopeless = ui::fitButtonRow(96, 520, 320, {L"Incomprehensibilities", L"a", L"b", L"c"}, m);
  EXPECT_TRUE(hopeless[0].label.cut);
  EXPECT_EQ(hopeless[0].size, ui::kButtonFloorSize);
  EXPECT_EQ(hopeless[0].label.rows.back().back(), L'\u2026');
}

TEST(TextFit, HeadlineTakesASecondRowAndPushesTheDetailsDown) {
  fixedMeasure m;  // size 14: 11 px a character, rows 17 apart; 43 characters fit 480 px
  auto one = ui::fitHeadline(96, 520, L"You have the latest version", m);
  EXPECT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(ui::headlineHeight(96, one, m), 22);

  auto two = ui::fitHeadline(96, 520, L"The server no longer accepts this version, and the update did not download", m);
  EXPECT_EQ(two.rows.size(), 2u);
  EXPECT_FALSE(two.cut);
  EXPECT_EQ(ui::headlineHeight(96, two, m), 34);
  EXPECT_EQ(ui::layoutBody(96, 520, 320, false, true, 60 + 34).detailsTop, 60 + 34 + 4);

  auto three = ui::fitHeadline(96, 520, std::wstring(200, L'w'), m);
  EXPECT_TRUE(three.cut);
  EXPECT_EQ(three.rows.size(), 2u);
}

}  // namespace

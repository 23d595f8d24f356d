// The icon-file reader: the directory of small hand-made files, the choice of a frame by width, and
// icons made from the chosen image (checked by the colour Windows draws).
#include "ui/icons.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icons_fixture.h"
#include "support/peer.h"

namespace {

using ui_fixture::icoEntry;
using ui_fixture::icoFile;

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ParseICO, ListsTheDirectoryInOrder) {
  auto file = icoFile({{16, 16, bytes("sixteen")},
                       {0, 0, bytes("big")},  // 0 reads as 256
                       {32, 24, bytes("thirty-two")}});
  auto frames = ui::parseICO(file);
  ASSERT_EQ(frames.size(), 3u);
  struct Want {
    int w, h;
    std::string data;
  };
  const Want want[] = {{16, 16, "sixteen"}, {256, 256, "big"}, {32, 24, "thirty-two"}};
  size_t offset = 6 + 3 * 16;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].Width, want[i].w) << i;
    EXPECT_EQ(frames[i].Height, want[i].h) << i;
    EXPECT_EQ(std::string(frames[i].Data.begin(), frames[i].Data.end()), want[i].data) << i;
    // A view into the caller's bytes, not a copy.
    EXPECT_EQ(frames[i].Data.data(), file.data() + offset) << i;
    offset += want[i].data.size();
  }
}

TEST(ParseICO, SkipsBrokenEntriesAndRejectsOtherFiles) {
  // Entries that run past the end, hold nothing or whose offset wraps around are skipped; the
  // others are still listed, without gaps.
  auto file = icoFile({{16, 16, bytes("a")},
                       {24, 24, bytes("b"), 1000},
                       {32, 32, bytes("c"), 0},
                       {40, 40, bytes("d"), 0x20, 0xFFFFFFF0u},
                       {48, 48, bytes("e")}});
  auto frames = ui::parseICO(file);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Width, 16);
  EXPECT_EQ(frames[1].Width, 48);
  EXPECT_EQ(frames[1].Data[0], 'e');

  // A reserved field other than 0 is accepted.
  EXPECT_EQ(ui::parseICO(icoFile({{16, 16, bytes("x")}}, 1, 7)).size(), 1u);

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  auto good = icoFile({{16, 16, bytes("x")}, {16, 16, bytes("y")}});
  auto countZero = good;
  countZero[4] = 0;
  auto directoryCut = std::vector<uint8_t>(good.begin(), good.begin() + 6 + 16 + 8);  // second entry cut
  const Case cases[] = {
      {"empty", {}},
      {"shorter than the header", {0, 0, 1, 0, 1}},
      {"a cursor file", icoFile({{16, 16, bytes("x")}}, 2)},
      {"no images", countZero},
      {"directory longer than the file", directoryCut},
  };
  for (const auto& c : cases) EXPECT_TRUE(ui::parseICO(c.file).empty()) << c.name;
}

TEST(PickICOFrame, ChoosesByWidth) {
  struct Case {
    std::vector<int> widths;
    int wanted;
    int want;  // index of the chosen frame; -1: none
  };
  const Case cases[] = {
      // the launcher's own tray icons: 16 and 32 pixels
      {{16, 32}, 16, 0},
      {{16, 32}, 20, 1},
      {{16, 32}, 24, 1},
      {{16, 32}, 40, 1},  // nothing wider: the widest
      {{16}, 20, 0},
      // the smallest wider frame, else the widest
      {{8, 64, 32}, 20, 2},
      {{64, 8, 32}, 20, 2},
      {{48, 16, 32}, 20, 2},
      {{12, 8}, 20, 0},
      {{8, 12}, 20, 1},
      // an exact width wins at once, also after a closer one
      {{32, 20, 24}, 24, 2},
      {{16, 256}, 256, 1},
      // equal widths: the earliest
      {{32, 32}, 20, 0},
      {{8, 8}, 20, 0},
      {{32, 16, 16}, 16, 1},
      {{}, 16, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> data;
    std::vector<ui::icoFrame> frames;
    for (size_t i = 0; i < c.widths.size(); ++i) data.push_back({static_cast<uint8_t>(i)});
    for (size_t i = 0; i < c.widths.size(); ++i) frames.push_back({c.widths[i], c.widths[i], data[i]});
    auto got = ui::pickICOFrame(frames, c.wanted);
    std::string name = ::testing::PrintToString(c.widths) + " at " + std::to_string(c.wanted);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value()) << name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got->data(), data[c.want].data()) << name;
  }
}

// The colour of the icon's centre as Windows draws it.
COLORREF centreColour(HICON icon, int size) {
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, size, size);
  HGDIOBJ old = SelectObject(dc, bmp);
  RECT r{0, 0, size, size};
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
  COLORREF c = GetPixel(dc, size / 2, size / 2);
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return c;
}

int iconWidth(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return 0;
  BITMAP bm{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bm), &bm);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return bm.bmWidth;
}

TEST(IconFromBytes, MakesTheChosenFrameAtTheWantedSize) {
  if (!testing_support::windowsAvailable()) GTEST_SKIP() << "no display for icons";
  auto file = ui_fixture::twoSizeIcon();  // 16 red, 32 blue
  struct Case {
    int size;
    COLORREF colour;
  };
  const Case cases[] = {{16, ui_fixture::kRed}, {20, ui_fixture::kBlue}, {32, ui_fixture::kBlue}, {40, ui_fixture::kBlue}};
  for (const auto& c : cases) {
    win::Icon icon = ui::iconFromBytes(file, c.size);
    ASSERT_TRUE(icon) << c.size;
    EXPECT_EQ(iconWidth(icon.get()), c.size);
    EXPECT_EQ(centreColour(icon.get(), c.size), c.colour) << c.size;
  }
  // At the system's small-icon size.
  int small = GetSystemMetrics(SM_CXSMICON);
  win::Icon icon = ui::iconFromBytes(file);
  ASSERT_TRUE(icon);
  EXPECT_EQ(iconWidth(icon.get()), small < 1 ? 16 : small);
}

// The tray asks for the small-icon size of its window's DPI: twice as large at 192 DPI as at 96.
TEST(SmallIconSize, GrowsWithTheWindowsDPI) {
  const int base = ui::smallIconSize(96);
  EXPECT_GE(base, 16);
  EXPECT_EQ(ui::smallIconSize(144), base * 3 / 2);
  EXPECT_EQ(ui::smallIconSize(192), base * 2);
}

TEST(IconFromBytes, NothingFromEmptyOrUnreadableBytes) {
  EXPECT_FALSE(ui::iconFromBytes({}));
  auto cursor = ui_fixture::icoFile({{16, 16, ui_fixture::dibImage(16, ui_fixture::kRed)}}, 2);
  EXPECT_FALSE(ui::iconFromBytes(cursor));
  EXPECT_FALSE(ui::iconFromBytes(bytes("not an icon file at all")));
}

}  // namespace

#include "ui/textfit.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "ui/paint.h"
#include "ui/window.h"
#include "win/win.h"

namespace ui {

namespace {

// A break may fall at a blank; a no-break space holds its neighbours together.
bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }
bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

std::wstring_view trimRight(std::wstring_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// How many units of the text fit `width`, given its prefix widths; never a unit that would leave a
// surrogate pair split.
size_t fitting(std::wstring_view text, const std::vector<int>& prefix, int width) {
  size_t k = 0;
  while (k < prefix.size() && k < text.size() && prefix[k] <= width) ++k;
  if (k > 0 && k < text.size() && isHighSurrogate(text[k - 1])) --k;
  return k;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool isAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// Where a path's extent ends: at a line's end, at the punctuation that closes a clause (", ", "; ",
// ": ", a dash between blanks) or at a closing quotation mark; its names may hold blanks.
size_t pathEnd(std::wstring_view s, size_t from) {
  static constexpr std::wstring_view kEnds[] = {L", ", L"; ", L": ", L" \u2014 ", L" \u2013 ", L" - ", L" (", L"\"",
                                                L"\u00BB", L"\u201D"};
  size_t end = s.size();
  for (std::wstring_view e : kEnds) end = std::min(end, s.find(e, from));
  return end;
}

// The absolute paths in the piece ("C:\...", "\\server\..."), as [start, end) spans: inside one, a
// row breaks after a separator, never at a blank in a name ("Tom & Jerry").
std::vector<std::pair<size_t, size_t>> pathSpans(std::wstring_view s) {
  std::vector<std::pair<size_t, size_t>> spans;
  size_t i = 0;
  while (i + 2 < s.size()) {
    const wchar_t before = i == 0 ? L' ' : s[i - 1];
    const bool wordStart = !(isAsciiLetter(before) || (before >= L'0' && before <= L'9') || before == L'\\');
    const bool drive = isAsciiLetter(s[i]) && s[i + 1] == L':' && isSeparator(s[i + 2]);
    const bool unc = s[i] == L'\\' && s[i + 1] == L'\\';
    if (wordStart && (drive || unc)) {
      const size_t end = pathEnd(s, i + 2);
      spans.emplace_back(i, end);
      i = end;
      continue;
    }
    ++i;
  }
  return spans;
}

// The rows of one piece of text without line breaks.
void wrapPiece(std::wstring_view piece, int width, int size, int weight, measurer& m, std::vector<std::wstring>& rows) {
  const auto spans = pathSpans(piece);
  auto inPath = [&](size_t at) {
    for (const auto& [a, b] : spans) {
      if (a <= at && at < b) return true;
    }
    return false;
  };
  // A break before unit `at` of the piece: at a blank outside a path, or right after a path's
  // separator (not the one of its root).
  auto breakAfterSeparator = [&](size_t at) {
    if (at == 0 || !isSeparator(piece[at - 1]) || !inPath(at - 1) || !inPath(at)) return false;
    for (const auto& [a, b] : spans) {
      if (at - 1 == a + 2 || at - 1 == a + 1 || at - 1 == a) return false;  // "C:\" or "\\"
    }
    return true;
  };
  size_t pos = 0;
  while (pos < piece.size() && isBlank(piece[pos])) ++pos;
  while (pos < piece.size()) {
    std::wstring_view rest = piece.substr(pos);
    const std::vector<int> prefix = m.widths(size, weight, rest);
    size_t k = fitting(rest, prefix, width);
    if (k >= rest.size()) {
      rows.emplace_back(trimRight(rest));
      return;
    }
    // The last break at or before the first unit that does not fit.
    size_t cut = std::wstring_view::npos;
    bool atBlank = false;
    for (size_t j = k + 1; j-- > 1;) {
      if (isBlank(rest[j]) && !inPath(pos + j) && !trimRight(rest.substr(0, j)).empty()) {
        cut = j;
        atBlank = true;
        break;
      }
      if (j <= k && breakAfterSeparator(pos + j)) {
        cut = j;
        break;
      }
    }
    if (cut == std::wstring_view::npos) {
      // One word (or a path's name) wider than the row: broken inside, at least one character a row.
      cut = k == 0 ? (rest.size() > 1 && isHighSurrogate(rest[0]) ? 2 : 1) : k;
    }
    rows.emplace_back(atBlank ? trimRight(rest.substr(0, cut)) : rest.substr(0, cut));
    pos += cut;
    while (pos < piece.size() && isBlank(piece[pos])) ++pos;
  }
}

}  // namespace

// --- fonts and measuring -------------------------------------------------------------------------

win::GdiObject<HFONT> windowFont(int dpi, int size, int weight) {
  win::LOGFONT lf{};
  lf.lfHeight = -scale(dpi, size);
  lf.lfWeight = weight;
  lf.lfCharSet = 204;  // RUSSIAN_CHARSET
  lf.lfQuality = 5;    // CLEARTYPE_QUALITY
  std::wcsncpy(lf.lfFaceName, L"Segoe UI", 31);
  return win::CreateFontIndirect(&lf);
}

int measurer::width(int size, int weight, std::wstring_view text) {
  if (text.empty()) return 0;
  auto w = widths(size, weight, text);
  return w.empty() ? 0 : w.back();
}

fontMeasure::fontMeasure(HDC dc, int dpi) : dc_(dc), dpi_(dpi) {}

fontMeasure::~fontMeasure() {
  if (old_ != nullptr) win::SelectObject(dc_, old_);
}

void fontMeasure::use(int size, int weight) {
  auto& font = fonts_[{size, weight}];
  if (!font) font = windowFont(dpi_, size, weight);
  if (!font) return;
  HGDIOBJ previous = win::SelectObject(dc_, font.get());
  if (old_ == nullptr) old_ = previous;
}

std::vector<int> fontMeasure::widths(int size, int weight, std::wstring_view text) {
  use(size, weight);
  return win::TextPrefixWidths(dc_, text);
}

int fontMeasure::pitch(int size, int weight) {
  use(size, weight);
  return std::max(1, win::LineHeight(dc_));
}

// --- rows ----------------------------------------------------------------------------------------

std::vector<std::wstring> wrapRows(std::wstring_view text, int width, int size, int weight, measurer& m) {
  std::vector<std::wstring> rows;
  while (true) {
    const size_t end = text.find_first_of(L"\r\n");
    wrapPiece(text.substr(0, end), width, size, weight, m, rows);
    if (end == std::wstring_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rows;
}

std::wstring withEllipsis(std::wstring_view row, int width, int size, int weight, measurer& m) {
  const int dots = m.width(size, weight, kEllipsis);
  row = trimRight(row);
  const std::vector<int> prefix = m.widths(size, weight, row);
  size_t k = fitting(row, prefix, width - dots);
  // The dots follow a word: a full stop, comma or colon before them would read as "..…".
  std::wstring_view kept = row.substr(0, k);
  auto trailing = [](wchar_t c) { return isBlank(c) || std::wstring_view(L".,;:").find(c) != std::wstring_view::npos; };
  while (!kept.empty() && trailing(kept.back())) kept.remove_suffix(1);
  return std::wstring(kept) + std::wstring(kEllipsis);
}

fittedText fitRows(std::wstring_view text, int width, int maxRows, int size, int weight, measurer& m) {
  fittedText out;
  out.rows = wrapRows(text, width, size, weight, m);
  if (maxRows < 1) maxRows = 1;
  if (out.rows.size() > static_cast<size_t>(maxRows)) {
    out.rows.resize(static_cast<size_t>(maxRows));
    out.rows.back() = withEllipsis(out.rows.back(), width, size, weight, m);
    out.cut = true;
  }
  return out;
}

fittedRow fitOneRow(std::wstring_view text, int width, int size, int floor, int weight, measurer& m) {
  for (int s = size; s >= floor; --s) {
    if (m.width(s, weight, text) <= width) return {std::wstring(text), s, false};
  }
  return {withEllipsis(text, width, floor, weight, m), floor, true};
}

std::pair<int, int> captionTitleSpan(int dpi, int width, bool icon) {
  const int left = icon ? scale(dpi, 20) + scale(dpi, 24) + scale(dpi, 10) : scale(dpi, 20);
  return {left, closeButtonRect(dpi, width).left - scale(dpi, 8)};
}

fittedRow fitCaptionTitle(int dpi, int width, bool icon, std::wstring_view text, measurer& m) {
  const auto [left, right] = captionTitleSpan(dpi, width, icon);
  return fitOneRow(text, right - left, kTitleSize, kTitleFloorSize, kBoldWeight, m);
}

// --- the headline ----------------------------------------------------------------------------------

fittedText fitHeadline(int dpi, int width, std::wstring_view text, measurer& m) {
  const int m2 = 2 * scale(dpi, 20);
  return fitRows(text, width - m2, kHeadlineRows, kHeadlineSize, kNormalWeight, m);
}

int headlineHeight(int dpi, const fittedText& headline, measurer& m) {
  const int rows = static_cast<int>(std::max<size_t>(1, headline.rows.size()));
  return std::max(scale(dpi, 22), rows * m.pitch(kHeadlineSize, kNormalWeight));
}

// --- the button row ----------------------------------------------------------------------------------

std::vector<fittedButton> fitButtonRow(int dpi, int width, int height, const std::vector<std::wstring>& labels,
                                       measurer& m) {
  const size_t n = labels.size();
  std::vector<fittedButton> out(n);
  if (n == 0) return out;
  const int pad = scale(dpi, 6), gap = scale(dpi, 10), base = scale(dpi, 128), h = scale(dpi, 30);
  const int room = width - 2 * scale(dpi, 20) - static_cast<int>(n - 1) * gap;

  // What each label asks for at the normal size, then the room shared out: the widest are cut back
  // to one common width until the row fits.
  std::vector<int> widths(n);
  for (size_t i = 0; i < n; ++i) widths[i] = std::max(base, m.width(kButtonSize, kNormalWeight, labels[i]) + 2 * pad);
  if (std::accumulate(widths.begin(), widths.end(), 0) > room) {
    std::vector<int> sorted = widths;
    std::sort(sorted.begin(), sorted.end());
    int left = room, cap = 0;
    for (size_t i = 0; i < n; ++i) {
      const int share = left / static_cast<int>(n - i);
      if (sorted[i] > share) {
        cap = share;
        break;
      }
      left -= sorted[i];
      cap = sorted[i];
    }
    for (int& w : widths) w = std::min(w, cap);
  }

  const int bottom = rowBottom(dpi, height);
  int right = width - scale(dpi, 20);
  for (size_t i = n; i-- > 0;) {
    fittedButton& b = out[i];
    b.rect = RECT{right - widths[i], bottom - h, right, bottom};
    right -= widths[i] + gap;
    const int inner = widths[i] - 2 * pad;
    // One row, at the largest size that fits; else two rows; else one row cut at the floor.
    bool placed = false;
    for (int size = kButtonSize; size >= kButtonFloorSize && !placed; --size) {
      if (m.width(size, kNormalWeight, labels[i]) <= inner) {
        b.size = size;
        b.label.rows = {labels[i]};
        placed = true;
      }
    }
    for (int size = kButtonSize - 1; size >= kButtonFloorSize && !placed; --size) {
      auto rows = wrapRows(labels[i], inner, size, kNormalWeight, m);
      // Two rows of whole words: the first row ends where the label has a blank.
      const bool atBlank = rows.size() == 2 && rows[0].size() < labels[i].size() && isBlank(labels[i][rows[0].size()]);
      if (atBlank && 2 * m.pitch(size, kNormalWeight) <= h - 2) {
        b.size = size;
        b.label.rows = std::move(rows);
        placed = true;
      }
    }
    if (!placed) {
      b.size = kButtonFloorSize;
      b.label = fitRows(labels[i], inner, 1, kButtonFloorSize, kNormalWeight, m);
      if (!b.label.cut && !b.label.rows.empty() && m.width(b.size, kNormalWeight, b.label.rows[0]) > inner) {
        b.label.rows[0] = withEllipsis(b.label.rows[0], inner, b.size, kNormalWeight, m);
        b.label.cut = true;
      }
    }
  }
  return out;
}

// --- detail lines ------------------------------------------------------------------------------------

detailFit fitDetailLines(int dpi, const std::vector<int>& rowsPerLine, int pitch, int top, int bottom, int offset,
                         bool keepLast) {
  const int line = scale(dpi, 16), gap = scale(dpi, 6);
  pitch = std::max(1, pitch);
  detailFit out;
  // Every row's place in one column from 0, each line in a box of at least S(16), S(6) apart.
  struct place {
    size_t line;
    int row, y;
  };
  auto column = [&](size_t from, size_t to) {
    std::vector<place> places;
    int y = 0;
    for (size_t i = from; i < to; ++i) {
      const int rows = std::max(1, rowsPerLine[i]);
      for (int r = 0; r < rows; ++r) places.push_back({i, r, y + r * pitch});
      y += std::max(rows * pitch, line) + gap;
    }
    return places;
  };
  const size_t n = rowsPerLine.size();
  std::vector<place> all = column(0, n);
  out.totalRows = static_cast<int>(all.size());
  out.bandTop = top;
  out.bandBottom = bottom;
  if (all.empty()) return out;
  const bool fitsWhole = all.back().y + pitch <= bottom - top;

  // The kept last line stands at the bottom; the lines before it scroll above it.
  size_t scrolled = n;
  if (keepLast && n >= 2 && !fitsWhole) {
    const int rows = std::max(1, rowsPerLine[n - 1]);
    const int shown = std::min(rows, std::max(0, (bottom - top) / pitch));
    const int keptTop = bottom - std::max(shown * pitch, std::min(line, bottom - top));
    for (int r = 0; r < shown; ++r) out.slots.push_back({n - 1, r, keptTop + r * pitch});
    out.keptRows = shown;
    out.cut = shown < rows;
    out.bandBottom = keptTop - gap;
    scrolled = n - 1;
    all = column(0, scrolled);
  }
  const int band = out.bandBottom - out.bandTop;
  // The first row from which the column's end is in view.
  int last = 0;
  while (last < static_cast<int>(all.size()) && all.back().y + pitch - all[static_cast<size_t>(last)].y > band) ++last;
  out.maxOffset = band >= pitch ? std::min(last, static_cast<int>(all.size()) - 1) : 0;
  out.offset = std::clamp(offset, 0, out.maxOffset);
  std::vector<detailSlot> shown;
  const int origin = all.empty() ? 0 : all[static_cast<size_t>(out.offset)].y;
  for (size_t j = static_cast<size_t>(out.offset); j < all.size(); ++j) {
    const int y = all[j].y - origin;
    if (y + pitch > band) break;
    shown.push_back({all[j].line, all[j].row, out.bandTop + y});
  }
  out.cut = out.cut || out.offset > 0 || shown.size() < all.size();
  int page = 0;
  for (const auto& p : all) {
    if (p.y + pitch > band) break;
    ++page;
  }
  out.page = std::max(1, page);
  out.slots.insert(out.slots.begin(), shown.begin(), shown.end());
  return out;
}

fittedDetails fitDetails(int dpi, int width, int top, int bottom, const std::vector<std::wstring>& lines, measurer& m,
                         int offset, bool keepLast) {
  const int inner = width - 2 * scale(dpi, 20);
  const int pitch = m.pitch(kDetailSize, kNormalWeight);
  std::vector<std::vector<std::wstring>> wrapped;
  std::vector<int> counts;
  for (const auto& line : lines) {
    wrapped.push_back(wrapRows(line, inner, kDetailSize, kNormalWeight, m));
    if (wrapped.back().empty()) wrapped.back().emplace_back();
    counts.push_back(static_cast<int>(wrapped.back().size()));
  }
  const detailFit fit = fitDetailLines(dpi, counts, pitch, top, bottom, offset, keepLast);
  fittedDetails out;
  out.fit = fit;
  out.cut = fit.cut;
  for (const auto& slot : fit.slots) out.rows.push_back({wrapped[slot.line][static_cast<size_t>(slot.row)], slot.top});
  // Rows that a scroll reaches need no dots; only a kept line cut short ends with them.
  if (fit.keptRows > 0 && fit.keptRows < counts.back() && !out.rows.empty()) {
    out.rows.back().text = withEllipsis(out.rows.back().text, inner, kDetailSize, kNormalWeight, m);
  }
  return out;
}

}  // namespace ui

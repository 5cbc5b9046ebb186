/*
 * Measures, cuts, shortens and wraps UTF-8 text by terminal columns. Everything rests on
 * next_char, which decodes one character and looks it up in two sorted range tables to give its
 * byte length and its width. Measuring and cutting walk the text with it, shortening measures
 * first and then cuts, and wrapping builds its rows from words with all of these. No state is kept
 * between calls, and a step takes at least one byte, so the walks end on ill-formed input too.
 */
#include "shell/text_columns.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace tesk::shell {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that take no column of their own: combining marks, joiners, variation selectors.
constexpr std::array kZeroWidth = std::to_array<Range>({
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A},   {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F},   {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
});

// Characters that take two columns: East Asian wide and full-width forms, emoji.
constexpr std::array kWide = std::to_array<Range>({
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
});

// Finds the first range that starts after `c`; the range before it is the only one that can hold
// `c`. This needs the table sorted by `first` and free of overlaps, so a new entry must go in its
// place. For U+0301 in kZeroWidth the search stops at 0x0483, and the range before it, 0x0300 to
// 0x036F, holds the character.
template <std::size_t N>
bool in(const std::array<Range, N>& table, char32_t c) {
  const auto it =
      std::upper_bound(table.begin(), table.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
  // At begin() `c` lies below the whole table and there is no previous range to look at.
  return it != table.begin() && c <= std::prev(it)->last;
}

// One character of `text` at `pos`: its length in bytes and its columns. An ill-formed
// sequence is one byte of one column.
std::pair<std::size_t, std::size_t> next_char(std::string_view text, std::size_t pos) {
  // Plain char may be signed, so bytes are made unsigned before they are compared and shifted.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {1, 1};
  std::size_t length = 0;
  char32_t c = 0;
  // The bounds leave out 0xC0 and 0xC1, which could only start overlong forms, and bytes above
  // 0xF4, which would pass U+10FFFF. Those and stray continuation bytes reach the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07U;
  } else {
    return {1, 1};
  }
  // Keeps the loop below from reading past the end. Only the lead byte is used up, and the bytes
  // after it are judged on their own, so E2 80 counts two columns.
  if (pos + length > text.size()) return {1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0U) != 0x80U) return {1, 1};
    // Each continuation byte adds six bits: C3 B3 starts as 0x03 and becomes 0xC0 | 0x33 = 0xF3.
    c = (c << 6U) | (byte(pos + i) & 0x3FU);
  }
  // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
  const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (c < smallest || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return {1, 1};
  if (in(kZeroWidth, c)) return {length, 0};
  if (in(kWide, c)) return {length, 2};
  return {length, 1};
}

constexpr std::string_view kEllipsis = "\u2026";

// Comparing single bytes is enough, as these values never occur inside a multi-byte UTF-8
// character.
bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t'; }

}  // namespace

std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [length, width] = next_char(text, pos);
    columns += width;
    pos += length;
  }
  return columns;
}

std::string cut_to_columns(std::string_view text, std::size_t max) {
  std::size_t columns = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [length, width] = next_char(text, pos);
    // A character of no width still fits when the limit is reached exactly, which is what keeps an
    // accent with the last letter.
    if (columns + width > max) break;
    columns += width;
    pos += length;
  }
  return std::string(text.substr(0, pos));
}

std::string shorten_to_columns(std::string_view text, std::size_t max) {
  if (text_columns(text) <= max) return std::string(text);
  if (max == 0) return {};
  // One column is held back for the ellipsis. Three wide characters at `max` 4 are cut to 3
  // columns, where only one fits, so the result takes 3 columns and not 4.
  std::string out = cut_to_columns(text, max - 1);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(kEllipsis);
}

std::vector<std::string> wrap_to_columns(std::string_view text, std::size_t width, std::size_t max_rows) {
  std::vector<std::string> rows;
  if (width == 0 || max_rows == 0) return rows;
  std::string row;
  const auto push = [&] {
    // The exchange leaves `row` empty for the next word, and the check keeps empty rows out of the
    // result.
    if (!row.empty()) rows.push_back(std::exchange(row, {}));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_blank(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !is_blank(text[end])) ++end;
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    // The 1 is the joining space. At width 12, "The disk" and "is" make 8 + 1 + 2 = 11 and share a
    // row, while "full:" would make 17 and starts a new one.
    if (!row.empty() && text_columns(row) + 1 + text_columns(word) <= width) {
      row += " ";
      row += word;
      continue;
    }
    push();
    // A word longer than a row is split where the row ends.
    while (text_columns(word) > width) {
      std::string piece = cut_to_columns(word, width);
      // A wide character in a one-column row takes the row alone.
      if (piece.empty()) piece = std::string(word.substr(0, next_char(word, 0).first));
      word.remove_prefix(piece.size());
      rows.push_back(std::move(piece));
    }
    // The rest stays open so that later words can join it. It may be empty after a wide character
    // in a one-column row; push then adds nothing.
    row = std::string(word);
  }
  push();
  if (rows.size() > max_rows) {
    // The first row left out is joined on so that the last row is filled before the ellipsis: at
    // width 9, "three" and "four five" become "three fo" and an ellipsis.
    std::string last = rows[max_rows - 1] + " " + rows[max_rows];
    rows.resize(max_rows);
    rows.back() = shorten_to_columns(last, width);
  }
  return rows;
}

}  // namespace tesk::shell

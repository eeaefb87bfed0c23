// Text-like lines, as a terminal's output looks, for scrolling tests and
// benchmarks: lines of TextLineRows rows carrying glyph-like marks that
// repeat from line to line, and each line's number in bits every 80 pixels
// (within numberWidth of them), so that no two lines are alike.
#pragma once

inline constexpr int TextLineRows = 13;

enum class TextInk { Paper, Glyph, Number };

// What pixel x of row `row` of line `line` shows.
inline TextInk TextLineInk(int line, int row, int x, int numberWidth) {
    if (row <= 1 || row >= 11) return TextInk::Paper;
    const int place = x % 80;
    if (place < numberWidth && place % 6 < 4 && (line >> (place / 6) & 1)) return TextInk::Number;
    return (x * 7 + row * 3) % 11 < 4 ? TextInk::Glyph : TextInk::Paper;
}

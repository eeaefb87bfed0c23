// Scroll detection: finds the part of a rectangle whose contents moved up or
// down between two pictures, as a terminal or a browser scrolls, so that it
// can travel as a copy instead of as new pixels.
//
// Works on plain buffers (the back buffer as `before`, the fresh capture as
// `after`, same layout) and makes no window-system calls. Every rectangle it
// returns has been checked pixel for pixel: after[y] equals before[y - dy]
// over its whole width, so executing the copies on `before` yields `after`
// there, whatever the row hashes suggested.
//
//   ScrollFound found;
//   if (FindVerticalScroll({back, rowBytes, 4}, {main, rowBytes, 4}, area, found))
//       for (const Rect& dest : found.dest) ...  // before moved by (0, found.dy)
#pragma once

#include <cstdint>
#include <vector>

#include "encoding/rfbrect.h"

struct ScrollPicture {
    const uint8_t* pixels = nullptr;
    int32_t row_bytes = 0;
    int bytes_per_pixel = 0;
};

struct ScrollFound {
    // Content moved by dy rows (negative: up, as text scrolls).
    int32_t dy = 0;
    // Destinations, none overlapping, ordered so that executing them one
    // after the other never reads a row an earlier one has overwritten.
    std::vector<Rect> dest;
    // Parts of the area found equal in both pictures on the way (also when
    // no scroll was found): they need no comparison. The copies write only
    // pixels they leave equal, so this stays true after them.
    std::vector<Rect> unchanged;
};

// Areas smaller than this are left to the block comparison: hashing them
// would cost more than the pixels a copy could save.
constexpr int64_t kScrollMinArea = 128 * 128;
constexpr int32_t kScrollMinRows = 32;

// True when a verified scroll of part of `area` was found. `area` must lie
// inside both pictures.
bool FindVerticalScroll(const ScrollPicture& before, const ScrollPicture& after, const Rect& area, ScrollFound& found);

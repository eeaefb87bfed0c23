// ZRLE tile coding: one 64 x 64 (or smaller) tile of packed viewer pixels
// into solid, raw, packed-palette, plain run-length or palette run-length
// data, whichever the one-pass estimates say is smallest.
//
// A colour travels as a CPIXEL: CpixelSize bytes starting at CpixelOffset
// within the pixel as it lies in memory (in viewer byte order), so 32-bit
// pixels can lose their unused byte at either end.
#pragma once

#include <cstdint>
#include <cstring>

#include "encoding/pixelformat.h"
#include "encoding/rdroutstream.h"

// Per-tile colour table with a small open-addressed hash index, and the
// runs of the tile last scanned.
struct TilePalette {
    static constexpr int MAX_SIZE = 127;
    static constexpr int SLOTS = 4096 + MAX_SIZE;
    static constexpr int MAX_RUNS = 64 * 64;

    uint32_t colours[MAX_SIZE];
    // The slot each stored colour took, so that clearing empties only those
    // rather than the whole index for every tile.
    uint16_t taken[MAX_SIZE];
    uint8_t slots[SLOTS];
    uint32_t keys[SLOTS];
    // Colours inserted; keeps counting (without storing) beyond MAX_SIZE.
    int size = 0;
    // The length and colour number of each run, in order, as the scan for
    // the estimates found them: the runs are then written without a second
    // pass over the pixels. A colour number is only meaningful while the
    // table holds every colour.
    uint16_t runLengths[MAX_RUNS];
    uint8_t runColours[MAX_RUNS];
    int runCount = 0;

    TilePalette() { std::memset(slots, 255, sizeof slots); }

    static unsigned Hash(uint32_t pixel) { return (pixel ^ (pixel >> 17)) & 4095; }

    void Clear()
    {
        for (int i = 0, stored = size < MAX_SIZE ? size : MAX_SIZE; i < stored; ++i)
            slots[taken[i]] = 255;
        size = 0;
    }
    // Returns the colour's number; 255 once the table is full.
    uint8_t Insert(uint32_t pixel)
    {
        if (size >= MAX_SIZE) {
            ++size;
            return 255;
        }
        unsigned slot = Hash(pixel);
        for (; slots[slot] != 255; ++slot)
            if (keys[slot] == pixel)
                return slots[slot];
        slots[slot] = uint8_t(size);
        keys[slot] = pixel;
        taken[size] = uint16_t(slot);
        colours[size] = pixel;
        return uint8_t(size++);
    }
    // The colour number of a pixel known to be in the table.
    uint8_t Lookup(uint32_t pixel) const
    {
        unsigned slot = Hash(pixel);
        while (slots[slot] != 255 && keys[slot] != pixel)
            ++slot;
        return slots[slot];
    }
};

// How 32-bit viewers receive colours in ZRLE.
enum class zrleCpixel { Whole, LeadingThree, TrailingThree };

// Three bytes when the colour bits of a depth-24-or-less format all sit in
// the low three or all in the high three bytes of the pixel; which three of
// the four bytes on the wire that is follows from the byte order.
zrleCpixel zrleCpixelFor(const PixelFormat& format);

// Codes one tile of width x height pixels into out. The pixel buffer must
// have room for one pixel behind the tile (used as a run stopper).
template <typename Pixel, int CpixelSize, int CpixelOffset>
void zrleEncodeTile(Pixel* pixels, int width, int height, rdr::OutStream& out, TilePalette& palette);

// The variants the encoder uses.
extern template void zrleEncodeTile<uint8_t, 1, 0>(uint8_t*, int, int, rdr::OutStream&, TilePalette&);
extern template void zrleEncodeTile<uint16_t, 2, 0>(uint16_t*, int, int, rdr::OutStream&, TilePalette&);
extern template void zrleEncodeTile<uint32_t, 4, 0>(uint32_t*, int, int, rdr::OutStream&, TilePalette&);
extern template void zrleEncodeTile<uint32_t, 3, 0>(uint32_t*, int, int, rdr::OutStream&, TilePalette&);
extern template void zrleEncodeTile<uint32_t, 3, 1>(uint32_t*, int, int, rdr::OutStream&, TilePalette&);

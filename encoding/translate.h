// Pixel translation: converting rectangles of local pixels into a viewer's
// pixel format through tables built once per change of either format.
//
// A table holds finished output pixels, already in the viewer's byte order,
// so converting is one load (three for channel tables) and one store per
// pixel. The encoder base class (zebencoder.h) picks the converter and the
// builder; this header is the toolbox it picks from.
//
//   rfb::TranslateTable table;
//   rfbInitTrueColourChannelsFns[rfbOutputIndex(out)](table, local, out);
//   rfbTranslateChannelsFns[rfbTranslateIndex(local, out)](
//       table.get(), local, out, input, output, inputRowBytes, width, height);
#pragma once

#include <cstdint>
#include <memory>

#include "encoding/pixelformat.h"

namespace rfb {
using TranslateTable = std::unique_ptr<uint8_t[]>;
}

// Converts width x height pixels. Input rows start inputRowBytes apart;
// output rows are packed (width x output bytes per pixel each).
using TranslateFunction = void (*)(const uint8_t* table, const PixelFormat& in, const PixelFormat& out,
                                   const uint8_t* input, uint8_t* output, int inputRowBytes, int width,
                                   int height);

// Frees the table in the slot and stores a new one; leaves the slot empty
// when the table cannot be allocated.
using TableBuilder = void (*)(rfb::TranslateTable& table, const PixelFormat& in, const PixelFormat& out);

// Copies each row unchanged (width x output bytes per pixel).
void rfbTranslateCopy(const uint8_t* table, const PixelFormat& in, const PixelFormat& out,
                      const uint8_t* input, uint8_t* output, int inputRowBytes, int width, int height);

// Indexed by rfbTranslateIndex: input width 8/16/32 x output width 8/16/32.
extern const TranslateFunction rfbTranslateLookupFns[9];
extern const TranslateFunction rfbTranslateChannelsFns[9];

// Indexed by rfbOutputIndex: output width 8/16/32.
extern const TableBuilder rfbInitTrueColourLookupFns[3];
extern const TableBuilder rfbInitTrueColourChannelsFns[3];
extern const TableBuilder rfbInitColourMapSingleTableFns[3];

inline int rfbOutputIndex(const PixelFormat& out) { return out.bitsPerPixel / 16; }
inline int rfbTranslateIndex(const PixelFormat& in, const PixelFormat& out) {
    return (in.bitsPerPixel / 16) * 3 + out.bitsPerPixel / 16;
}

// The display's colour table for colour-map desktops. Pure compute cannot ask
// the window system itself, so the desktop registers a source while it runs
// (and removes it with nullptr before it goes away). Without a source the
// query counts as failed and the colour-map tables come out black.
class rfbColourMapSource {
public:
    virtual ~rfbColourMapSource() = default;
    // Fills up to maxCount entries, blue in bits 0-7, green 8-15, red 16-23,
    // for palette indices from 0. Returns the number filled, negative on error.
    virtual int32_t QueryRealColours(uint32_t* colours, int32_t maxCount) = 0;
};

void rfbSetColourMapSource(rfbColourMapSource* source);

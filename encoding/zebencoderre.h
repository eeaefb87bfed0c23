// zebEncodeRRE: the RRE encoding (2). A rectangle is sent as a background
// pixel and a list of solid subrectangles of other colours; when that list
// would not be smaller than the raw pixels the rectangle goes Raw instead.
//
// The helpers below are shared with CoRRE (zebencodecorre.h), which differs
// only in single-byte subrectangle coordinates and its cutting into pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "encoding/zebencoder.h"

// The background of a rectangle: for 8-bit pixels the most frequent value
// (the earliest to reach the top count on a tie); for wider pixels simply the
// first pixel, which avoids a histogram over a huge value range.
uint32_t getBgColour(const uint8_t* pixels, size_t count, int bitsPerPixel);

// Writes the background pixel and the subrectangles of the w x h translated
// pixels (which it paints over) to out; returns the number of subrectangles,
// or -1 once the written length would exceed the raw size or byteLimit.
// compact selects CoRRE's 4-byte subrectangle geometry over RRE's 8 bytes.
int rreEncodeSubrects(int bitsPerPixel, bool compact, uint8_t* pixels, uint8_t* out, int width, int height,
                      int64_t byteLimit);

// Completes an RRE or CoRRE rectangle whose header and subrectangles are in
// destination: stores the subrectangle count behind the header and returns
// the rectangle's whole length.
uint32_t rreFinishRect(uint8_t* destination, int count, int bitsPerPixel, bool compact);

// Writes rect as a Raw rectangle (the fallback when subrectangles do not
// pay); destination may have any alignment.
uint32_t rreEncodeRaw(zebEncoder& encoder, const zebPixelSource& source, uint8_t* destination, const Rect& rect);

// A translation buffer that only grows, to the largest raw size seen; one
// spare byte behind it.
class rreTranslationBuffer {
public:
    // False when the block cannot be allocated.
    bool Reserve(uint32_t rawSize);
    uint8_t* Data() { return m_block.get(); }
    uint32_t Length() const { return m_length; }

private:
    std::unique_ptr<uint8_t[]> m_block;
    uint32_t m_length = 0;
};

class zebEncodeRRE : public zebEncoder {
public:
    uint32_t BufferSizeFor(int width, int height) override;
    uint32_t CountRects(const Rect& rect) override;
    uint32_t EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) override;

private:
    rreTranslationBuffer m_buffer;
};

// zebEncodeCoRRE: the CoRRE encoding (4), RRE with single-byte subrectangle
// coordinates. Large rectangles are cut into pieces of at most max width x
// max height pixels, each sent as a rectangle of its own; the piece size
// wanders (8 to 255) by a randomised search that keeps its direction while
// the compression ratio does not get worse.
//
// CountRects may take a step of that search, and always counts exactly the
// pieces the next EncodeRect of the same rectangle produces.
#pragma once

#include <cstdint>

#include "encoding/zebencoder.h"
#include "encoding/zebencoderre.h"

class zebEncodeCoRRE : public zebEncoder {
public:
    static constexpr uint32_t MinPiece = 8;
    static constexpr uint32_t MaxPiece = 255;

    zebEncodeCoRRE();

    uint32_t BufferSizeFor(int width, int height) override;
    uint32_t WorstCaseFor(int width, int height) override;
    uint32_t CountRects(const Rect& rect) override;
    uint32_t EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) override;

    // Sets the piece limits (each taken mod 256 and kept within 8-255).
    virtual void SetPieceLimit(uint32_t width, uint32_t height);
    virtual uint32_t EncodePieces(const zebPixelSource& source, uint8_t* destination, const Rect& rect);
    virtual uint32_t EncodePiece(const zebPixelSource& source, uint8_t* destination, const Rect& rect);

    uint32_t MaxWidth() const { return m_maxWidth; }
    uint32_t MaxHeight() const { return m_maxHeight; }
    int32_t Threshold() const { return m_threshold; }

private:
    void AdaptiveStep();

    rreTranslationBuffer m_buffer;
    uint32_t m_maxWidth = 24;
    uint32_t m_maxHeight = 24;
    uint32_t m_encodedBytes = 0;
    uint32_t m_rawBytes = 0;
    uint32_t m_previousEncodedBytes = 0;
    uint32_t m_previousRawBytes = 0;
    int32_t m_step = 1;
    int32_t m_threshold = 50;
    bool m_statisticsReady = false;
};

// zebEncodeZRLE: the ZRLE encoding (16). Rectangles are cut into 64 x 64
// tiles, each coded by zrleEncodeTile, and the tile data of every rectangle
// continues one zlib stream that lasts as long as this encoder; each
// rectangle ends with a sync flush so the viewer can inflate it completely.
//
// The encoder manager keeps one per viewer for the whole connection, so the
// stream is never restarted, even when the viewer switches encodings.
// Construction throws rdr::Exception when zlib cannot start.
#pragma once

#include <cstdint>
#include <memory>

#include "encoding/rdroutstream.h"
#include "encoding/rdrzliboutstream.h"
#include "encoding/zebencoder.h"
#include "encoding/zrleencode.h"

class zebEncodeZRLE : public zebEncoder {
public:
    zebEncodeZRLE();
    ~zebEncodeZRLE() override;

    uint32_t BufferSizeFor(int width, int height) override;
    uint32_t EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) override;

private:
    template <typename Pixel, int CpixelSize, int CpixelOffset>
    void EncodeZrleTiles(const zebPixelSource& source, const Rect& rect);
    void EncodeTiles(const zebPixelSource& source, const Rect& rect);

    std::unique_ptr<uint8_t[]> m_tileBuffer;
    // Deflates into the rectangle's place in the client buffer; it has a
    // sink only while a rectangle is being encoded.
    std::unique_ptr<rdr::ZlibOutStream> m_zlibStream;
    std::unique_ptr<TilePalette> m_palette;
};

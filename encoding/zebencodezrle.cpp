// ZRLE encoding: tiles, one zlib stream per viewer.
#include "encoding/zebencodezrle.h"
#include "encoding/rfbbytes.h"

#include <algorithm>
#include <cstring>

#include "platform/zeblog.h"

zebEncodeZRLE::zebEncodeZRLE()
    : m_tileBuffer(new uint8_t[64 * 64 * 4 + 4]),
      m_zlibStream(std::make_unique<rdr::ZlibOutStream>(nullptr, 16384)),
      m_palette(std::make_unique<TilePalette>())
{
}

zebEncodeZRLE::~zebEncodeZRLE() = default;

uint32_t zebEncodeZRLE::BufferSizeFor(int width, int height)
{
    return uint32_t(width) * uint32_t(height) * (m_remoteFormat.bitsPerPixel / 8u) * 3u / 2u + 28u;
}

template <typename Pixel, int CpixelSize, int CpixelOffset>
void zebEncodeZRLE::EncodeZrleTiles(const zebPixelSource& source, const Rect& rect)
{
    Pixel* tile = reinterpret_cast<Pixel*>(m_tileBuffer.get());
    for (int32_t ty = rect.y1; ty < rect.y2; ty += 64) {
        const int h = std::min(64, rect.y2 - ty);
        for (int32_t tx = rect.x1; tx < rect.x2; tx += 64) {
            const int w = std::min(64, rect.x2 - tx);
            TranslateRect(source, m_tileBuffer.get(), Rect(tx, ty, tx + w, ty + h));
            zrleEncodeTile<Pixel, CpixelSize, CpixelOffset>(tile, w, h, *m_zlibStream, *m_palette);
        }
    }
}

void zebEncodeZRLE::EncodeTiles(const zebPixelSource& source, const Rect& rect)
{
    switch (m_remoteFormat.bitsPerPixel) {
    case 8:
        EncodeZrleTiles<uint8_t, 1, 0>(source, rect);
        break;
    case 16:
        EncodeZrleTiles<uint16_t, 2, 0>(source, rect);
        break;
    default:
        switch (zrleCpixelFor(m_remoteFormat)) {
        case zrleCpixel::LeadingThree:
            EncodeZrleTiles<uint32_t, 3, 0>(source, rect);
            break;
        case zrleCpixel::TrailingThree:
            EncodeZrleTiles<uint32_t, 3, 1>(source, rect);
            break;
        case zrleCpixel::Whole:
            EncodeZrleTiles<uint32_t, 4, 0>(source, rect);
            break;
        }
    }
}

// The compressed data goes straight behind the rectangle's header and
// length. Its room is the worst case for the rectangle, which Encode has
// checked against the client buffer.
uint32_t zebEncodeZRLE::EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    const size_t room = std::min<size_t>(WorstCaseFor(rect.width(), rect.height()), m_destinationCapacity) - 16;
    rdr::FixedOutStream out(destination + 16, room);
    m_zlibStream->setSink(&out);
    try {
        EncodeTiles(source, rect);
        m_zlibStream->flushOut();
    } catch (rdr::Exception& error) {
        m_zlibStream->setSink(nullptr);
        theLog.Print(0, "zebencodezrle : ZRLE EncodeRect error:%s\n", error.str());
        return 0;
    }
    m_zlibStream->setSink(nullptr);
    WriteRectHeader(destination, rect, rfbEncodingZRLE);
    const uint32_t length = uint32_t(out.length());
    rfbbytes::Put32(destination + 12, length);
    return length + 16;
}

// CoRRE encoding: RRE pieces with byte coordinates and an adaptive piece size.
#include "encoding/zebencodecorre.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace {

uint32_t Clamp(int64_t value, int64_t low, int64_t high)
{
    return uint32_t(std::clamp(value, low, high));
}

uint32_t Pieces(uint32_t length, uint32_t limit) { return (length + limit - 1) / limit; }

}  // namespace

zebEncodeCoRRE::zebEncodeCoRRE() { std::srand(unsigned(std::time(nullptr))); }

// Each piece takes at most its raw pixels + 16 bytes, and the search can
// shrink the pieces to 8 x 8 after the client buffer was sized; so the
// buffer allows 16 bytes for every 8 x 8 piece of the rectangle.
uint32_t zebEncodeCoRRE::BufferSizeFor(int width, int height)
{
    CountRects(Rect(0, 0, width, height));
    return WorstCaseFor(width, height);
}

// Asking must not take an adaptive step: that would change the pieces of
// rectangles already counted in the update under way.
uint32_t zebEncodeCoRRE::WorstCaseFor(int width, int height)
{
    const uint32_t raw = uint32_t(width) * height * (m_remoteFormat.bitsPerPixel / 8);
    return raw + Pieces(width, MinPiece) * Pieces(height, MinPiece) * 16;
}

uint32_t zebEncodeCoRRE::CountRects(const Rect& rect)
{
    if (m_statisticsReady)
        AdaptiveStep();
    if (rect.is_empty())
        return 1;
    return Pieces(rect.width(), m_maxWidth) * Pieces(rect.height(), m_maxHeight);
}

void zebEncodeCoRRE::AdaptiveStep()
{
    m_statisticsReady = false;
    // encoded / raw <= previous encoded / previous raw, without division.
    if (uint64_t(m_encodedBytes) * m_previousRawBytes <= uint64_t(m_rawBytes) * m_previousEncodedBytes) {
        m_threshold = int32_t(Clamp(int64_t(m_threshold) + m_step, 5, 95));
        m_maxWidth = Clamp(int64_t(m_maxWidth) + m_step, MinPiece, MaxPiece);
        m_maxHeight = Clamp(int64_t(m_maxHeight) + m_step, MinPiece, MaxPiece);
    }
    m_step = (std::rand() % 99 < m_threshold) ? 1 : -1;
    m_previousEncodedBytes = m_encodedBytes;
    m_previousRawBytes = m_rawBytes;
    m_encodedBytes = m_rawBytes = 0;
}

// Limits outside 8-255 would make no pieces at all (0) or defeat the
// buffer bound, so they are kept within that range.
void zebEncodeCoRRE::SetPieceLimit(uint32_t width, uint32_t height)
{
    m_maxWidth = Clamp(width % 256, MinPiece, MaxPiece);
    m_maxHeight = Clamp(height % 256, MinPiece, MaxPiece);
}

uint32_t zebEncodeCoRRE::EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    const uint32_t bytes = EncodePieces(source, destination, rect);
    if (uint32_t(rect.width()) > m_maxWidth || uint32_t(rect.height()) > m_maxHeight) {
        m_encodedBytes += bytes;
        m_rawBytes += uint32_t(rect.width()) * rect.height() * (m_remoteFormat.bitsPerPixel / 8) + 12;
        m_statisticsReady = true;
    }
    return bytes;
}

// Strips of max height rows from the top, each cut from the left into pieces
// of max width columns.
uint32_t zebEncodeCoRRE::EncodePieces(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    if (rect.is_empty())
        return EncodePiece(source, destination, rect);
    uint32_t bytes = 0;
    for (int32_t top = rect.y1; top < rect.y2; top += int32_t(m_maxHeight)) {
        const int32_t bottom = std::min(rect.y2, top + int32_t(m_maxHeight));
        for (int32_t left = rect.x1; left < rect.x2; left += int32_t(m_maxWidth)) {
            const int32_t right = std::min(rect.x2, left + int32_t(m_maxWidth));
            bytes += EncodePiece(source, destination + bytes, Rect(left, top, right, bottom));
        }
    }
    return bytes;
}

uint32_t zebEncodeCoRRE::EncodePiece(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    const int width = rect.width(), height = rect.height();
    const int bitsPerPixel = m_remoteFormat.bitsPerPixel;
    const uint32_t rawSize = uint32_t(std::max(width, 0)) * std::max(height, 0) * bitsPerPixel / 8;
    if (rawSize == 0 || !m_buffer.Reserve(rawSize))
        return rreEncodeRaw(*this, source, destination, rect);
    WriteRectHeader(destination, rect, rfbEncodingCoRRE);
    TranslateRect(source, m_buffer.Data(), rect);
    const int count = rreEncodeSubrects(bitsPerPixel, true, m_buffer.Data(), destination + 16, width, height,
                                        int64_t(m_buffer.Length()) - 16);
    if (count < 0)
        return rreEncodeRaw(*this, source, destination, rect);
    return rreFinishRect(destination, count, bitsPerPixel, true);
}

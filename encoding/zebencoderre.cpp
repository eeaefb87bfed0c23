// RRE encoding and the subrectangle search it shares with CoRRE.
#include "encoding/zebencoderre.h"
#include "encoding/rfbbytes.h"

#include <algorithm>
#include <new>

#include "encoding/zebencoderresubrect.h"

// Picks the background that subrectangles are drawn over. Any pixel value gives a correct picture,
// and a frequent one gives a shorter list. Only 8-bit pixels are counted; the wider sizes take the
// first pixel and ignore count, so they need at least one pixel.
uint32_t getBgColour(const uint8_t* pixels, size_t count, int bitsPerPixel)
{
    if (bitsPerPixel == 16) {
        uint16_t first;
        std::memcpy(&first, pixels, 2);
        return first;
    }
    if (bitsPerPixel == 32) {
        uint32_t first;
        std::memcpy(&first, pixels, 4);
        return first;
    }
    uint32_t counts[256] = {};
    uint32_t best = 0, bestCount = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t value = pixels[i];
        // The strict comparison leaves a tie with the value that reached the count first: 3, 7, 7,
        // 3 gives 7.
        if (++counts[value] > bestCount) {
            bestCount = counts[value];
            best = value;
        }
    }
    return best;
}

namespace {

// Writes the background and then the subrectangles to out, and returns their number, or -1 when
// the list would outgrow the Raw size or byteLimit. A single-colour rectangle returns 0, which is
// a success.
template <typename Pixel>
int EncodeSubrects(bool compact, Pixel* pixels, uint8_t* out, int width, int height, int64_t byteLimit)
{
    const Pixel background = Pixel(getBgColour(reinterpret_cast<const uint8_t*>(pixels),
                                               size_t(width) * height, int(sizeof(Pixel)) * 8));
    rfb::PutPixel(out, background);
    const int64_t rawSize = int64_t(width) * height * int64_t(sizeof(Pixel));
    const int64_t subrectSize = int64_t(sizeof(Pixel)) + (compact ? 4 : 8);
    int64_t length = sizeof(Pixel);
    int count = 0;
    const bool fits = rfb::ForEachSubrect(pixels, width, height, background,
                                          [&](int x, int y, Pixel colour, rfb::SubrectSize size) {
        // Tested before anything is written, so the list stays inside both limits. For 10 x 10
        // pixels of 16 bits in the long form, 19 subrectangles reach 2 + 19 * 10 = 192 bytes, and
        // a 20th would pass the 200 of Raw. Returning false ends the search.
        if (length + subrectSize > rawSize || length + subrectSize > byteLimit)
            return false;
        uint8_t* subrect = out + length;
        rfb::PutPixel(subrect, colour);
        subrect += sizeof(Pixel);
        if (compact) {
            // The compact form has one byte per field, so the caller must keep positions and sizes
            // within 255.
            subrect[0] = uint8_t(x);
            subrect[1] = uint8_t(y);
            subrect[2] = uint8_t(size.width);
            subrect[3] = uint8_t(size.height);
        } else {
            rfbbytes::Put16(subrect, x);
            rfbbytes::Put16(subrect + 2, y);
            rfbbytes::Put16(subrect + 4, size.width);
            rfbbytes::Put16(subrect + 6, size.height);
        }
        length += subrectSize;
        ++count;
        return true;
    });
    return fits ? count : -1;
}

}  // namespace

int rreEncodeSubrects(int bitsPerPixel, bool compact, uint8_t* pixels, uint8_t* out, int width, int height,
                      int64_t byteLimit)
{
    switch (bitsPerPixel) {
    case 8:
        return EncodeSubrects(compact, pixels, out, width, height, byteLimit);
    case 16:
        return EncodeSubrects(compact, reinterpret_cast<uint16_t*>(pixels), out, width, height, byteLimit);
    // Every size other than 8 and 16 is handled as 32 bits.
    default:
        return EncodeSubrects(compact, reinterpret_cast<uint32_t*>(pixels), out, width, height, byteLimit);
    }
}

// The count is known only after the search, so it is filled in here, behind the 12-byte header.
// With 3 long subrectangles of 16-bit pixels the total is 16 + 2 + 3 * 10 = 48.
uint32_t rreFinishRect(uint8_t* destination, int count, int bitsPerPixel, bool compact)
{
    rfbbytes::Put32(destination + 12, uint32_t(count));
    const uint32_t bytesPerPixel = bitsPerPixel / 8;
    return 16 + bytesPerPixel + uint32_t(count) * (bytesPerPixel + (compact ? 4 : 8));
}

// Starts again at destination, replacing any RRE header and partial list there. It translates from
// the source afresh, so it also works when no translation buffer could be reserved.
uint32_t rreEncodeRaw(zebEncoder& encoder, const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    zebEncoder::WriteRectHeader(destination, rect, rfbEncodingRaw);
    const uint32_t bytesPerPixel = encoder.RemoteFormat().bitsPerPixel / 8;
    const uint32_t rawSize = uint32_t(std::max(rect.width(), 0)) * std::max(rect.height(), 0) * bytesPerPixel;
    encoder.TranslateRect(source, destination + rfbRectHeaderSize, rect);
    return rawSize + rfbRectHeaderSize;
}

bool rreTranslationBuffer::Reserve(uint32_t rawSize)
{
    // The block is tested too, because after a failed allocation the length is 0 and a request for
    // 0 bytes would otherwise pass.
    if (m_length >= rawSize && m_block)
        return true;
    // The old block is released first, so its contents are lost and the two never exist together.
    // A failure then leaves an empty but consistent buffer.
    m_block.reset();
    m_length = 0;
    m_block.reset(new (std::nothrow) uint8_t[size_t(rawSize) + 1]);
    if (!m_block)
        return false;
    m_length = rawSize;
    return true;
}

uint32_t zebEncodeRRE::BufferSizeFor(int width, int height)
{
    // The Raw bound is enough: the 16 bytes of header and count plus a list of at most rawSize - 4
    // make rawSize + 12.
    return zebEncoder::BufferSizeFor(width, height);
}

// Both the RRE form and the Raw fallback are a single wire rectangle.
uint32_t zebEncodeRRE::CountRects(const Rect&) { return 1; }

uint32_t zebEncodeRRE::EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    const int width = rect.width(), height = rect.height();
    const int bitsPerPixel = m_remoteFormat.bitsPerPixel;
    const uint32_t rawSize = uint32_t(width) * height * bitsPerPixel / 8;
    // The subrectangle count and the background alone fill the Raw size of
    // a rectangle of a pixel or two, and the client buffer of a screen that
    // small has room for Raw only.
    if (rawSize <= 4u + uint32_t(bitsPerPixel / 8) || !m_buffer.Reserve(rawSize))
        return rreEncodeRaw(*this, source, destination, rect);
    WriteRectHeader(destination, rect, rfbEncodingRRE);
    TranslateRect(source, m_buffer.Data(), rect);
    // The subrectangle list may use the translation buffer's length less the
    // header, but never more than the Raw form: the client buffer is sized
    // for Raw of the whole screen, and the translation buffer may remember a
    // larger screen than the current one.
    const int64_t byteLimit = std::min<int64_t>(int64_t(m_buffer.Length()) - 16, int64_t(rawSize) - 4);
    const int count = rreEncodeSubrects(bitsPerPixel, false, m_buffer.Data(), destination + 16, width, height,
                                        byteLimit);
    if (count < 0)
        return rreEncodeRaw(*this, source, destination, rect);
    return rreFinishRect(destination, count, bitsPerPixel, false);
}

// ZRLE tile coding.
#include "encoding/zrleencode.h"

#include <cstring>

#include "encoding/zebbytes.h"

// Chooses how many bytes of a pixel are sent and codes one tile in the form estimated to be
// smallest. zrleEncodeTile first scans the tile, counting runs and single pixels and filling the
// palette, then compares the estimated sizes, writes a header byte and any palette, and passes the
// pixels to WriteRuns or WritePacked or writes them raw. The palette is shared by the scan and the
// writers, which look up each colour's index in it.
zrleCpixel zrleCpixelFor(const PixelFormat& format)
{
    if (format.bitsPerPixel != 32 || format.depth > 24)
        return zrleCpixel::Whole;
    // Widened to 64 bits so that no colour bits are shifted out before the test. A maximum of 255
    // fits at shift 16 (0xFF0000) but not at shift 24.
    const bool fitLow = (uint64_t(format.redMax) << format.redShift) < (1u << 24) &&
                        (uint64_t(format.greenMax) << format.greenShift) < (1u << 24) &&
                        (uint64_t(format.blueMax) << format.blueShift) < (1u << 24);
    const bool fitHigh = format.redShift >= 8 && format.greenShift >= 8 && format.blueShift >= 8;
    const bool bigEndian = format.bigEndian != 0;
    // In little-endian order the low bytes come first in memory, so colours in the low 24 bits are
    // the leading three; big-endian order reverses this.
    if ((fitLow && !bigEndian) || (fitHigh && bigEndian))
        return zrleCpixel::LeadingThree;
    if ((fitLow && bigEndian) || (fitHigh && !bigEndian))
        return zrleCpixel::TrailingThree;
    return zrleCpixel::Whole;
}

namespace {

template <typename Pixel, int CpixelSize, int CpixelOffset>
void PutCpixel(rdr::OutStream& out, Pixel pixel)
{
    // The bytes go out in memory order with no swapping, so the pixel must already be in the
    // viewer's format.
    out.putPixelBytes(reinterpret_cast<const uint8_t*>(&pixel) + CpixelOffset, CpixelSize);
}

// A raw tile of three-byte compressed pixels is most of a changing
// picture's tile data. Its pixels go in as many at a time as the stream
// has room for, each a four-byte store that the next one partly covers,
// rather than with a check of the room per pixel. The room is made
// exactly when one pixel at a time would make it, so the stream is fed
// the same pieces.
template <typename Pixel, int CpixelSize, int CpixelOffset>
void PutCpixels(rdr::OutStream& out, const Pixel* pixel, const Pixel* end)
{
    while (pixel < end) {
        const size_t fit = out.check(CpixelSize, size_t(end - pixel));
        uint8_t* at = out.getptr();
        // Every pixel but the chunk's last has a whole pixel behind it to
        // read into and bytes of the chunk behind it to write into.
        const Pixel* const last = pixel + fit - 1;
        for (; pixel < last; ++pixel, at += CpixelSize)
            std::memcpy(at, reinterpret_cast<const uint8_t*>(pixel) + CpixelOffset, sizeof(Pixel));
        std::memcpy(at, reinterpret_cast<const uint8_t*>(pixel) + CpixelOffset, CpixelSize);
        out.setptr(at + CpixelSize);
        ++pixel;
    }
}

// Writes length - 1 as a series of 255s and a final smaller byte, which ends the number even when
// it is 0: 255 gives 254, 256 gives 255 then 0. length must be at least 1.
void PutRunLength(rdr::OutStream& out, int length)
{
    length -= 1;
    while (length >= 255) {
        out.putU8(255);
        length -= 255;
    }
    out.putU8(uint8_t(length));
}

int BitsPerIndex(int size) { return size <= 2 ? 1 : size <= 4 ? 2 : 4; }

template <typename Pixel, int CpixelSize, int CpixelOffset>
void WriteRuns(const Pixel* pixels, bool usePalette, rdr::OutStream& out, const TilePalette& palette)
{
    const Pixel* run = pixels;
    for (int i = 0; i < palette.runCount; ++i) {
        const int length = palette.runLengths[i];
        if (usePalette) {
            const uint8_t index = palette.runColours[i];
            if (length <= 2) {
                out.putU8(index);
                if (length == 2)
                    out.putU8(index);
            } else {
                out.putU8(index | 128);
                PutRunLength(out, length);
            }
        } else {
            PutCpixel<Pixel, CpixelSize, CpixelOffset>(out, *run);
            PutRunLength(out, length);
        }
        run += length;
    }
}

template <typename Pixel>
void WritePacked(const Pixel* pixels, int width, int height, int bits, rdr::OutStream& out,
                 const TilePalette& palette)
{
    // Neighbouring pixels are mostly equal, so remember the last lookup.
    Pixel last = pixels[0];
    unsigned lastIndex = palette.Lookup(last);
    for (int y = 0; y < height; ++y) {
        unsigned byte = 0;
        int filled = 0;
        for (int x = 0; x < width; ++x) {
            const Pixel pixel = pixels[y * width + x];
            if (pixel != last) {
                last = pixel;
                lastIndex = palette.Lookup(pixel);
            }
            // Earlier pixels end up in the higher bits. Indexes of 1, 2 or 4 bits fill a byte
            // exactly, so none straddles two; alternating 0 and 1 gives 0x55.
            byte = byte << bits | lastIndex;
            filled += bits;
            if (filled == 8) {
                out.putU8(uint8_t(byte));
                byte = 0;
                filled = 0;
            }
        }
        // Each row starts on a new byte: five 1-bit indexes are shifted left by 3 to fill the last
        // one.
        if (filled > 0)
            out.putU8(uint8_t(byte << (8 - filled)));
    }
}

}  // namespace

template <typename Pixel, int CpixelSize, int CpixelOffset>
void zrleEncodeTile(Pixel* pixels, int width, int height, rdr::OutStream& out, TilePalette& palette)
{
    const int count = width * height;
    Pixel* const end = pixels + count;
    palette.Clear();
    // A stopper that differs from the last pixel ends every run at the tile end.
    *end = Pixel(~end[-1]);

    int runs = 0, singles = 0;
    int runCount = 0;
    for (const Pixel* pixel = pixels; pixel < end;) {
        const Pixel value = *pixel;
        const Pixel* start = pixel;
        if (pixel[1] != value) {
            ++singles;
            ++pixel;
        } else {
            // The stopper behind the tile ends the last run.
            pixel = FirstPixelOtherThan(pixel + 2, end + 1, value);
            ++runs;
        }
        palette.runLengths[runCount] = uint16_t(pixel - start);
        palette.runColours[runCount++] = palette.Insert(value);
    }
    palette.runCount = runCount;

    if (palette.size == 1) {
        out.putU8(1);
        PutCpixel<Pixel, CpixelSize, CpixelOffset>(out, pixels[0]);
        return;
    }

    bool useRle = false, usePalette = false;
    int estimate = count * CpixelSize;
    const int plainRle = (CpixelSize + 1) * (runs + singles);
    if (plainRle < estimate) {
        estimate = plainRle;
        useRle = true;
    }
    if (palette.size < 128) {
        const int paletteRle = CpixelSize * palette.size + 2 * runs + singles;
        if (paletteRle < estimate) {
            estimate = paletteRle;
            useRle = usePalette = true;
        }
        if (palette.size < 17) {
            const int packed = CpixelSize * palette.size + count * BitsPerIndex(palette.size) / 8;
            if (packed < estimate) {
                estimate = packed;
                useRle = false;
                usePalette = true;
            }
        }
    }

    const int paletteSize = usePalette ? palette.size : 0;
    out.putU8(uint8_t((useRle ? 128 : 0) | paletteSize));
    for (int i = 0; i < paletteSize; ++i)
        PutCpixel<Pixel, CpixelSize, CpixelOffset>(out, Pixel(palette.colours[i]));

    if (useRle) {
        WriteRuns<Pixel, CpixelSize, CpixelOffset>(pixels, usePalette, out, palette);
    } else if (usePalette) {
        WritePacked(pixels, width, height, BitsPerIndex(paletteSize), out, palette);
    } else if (CpixelSize == int(sizeof(Pixel))) {
        out.putBytes(pixels, size_t(count) * sizeof(Pixel));
    } else {
        PutCpixels<Pixel, CpixelSize, CpixelOffset>(out, pixels, end);
    }
}

// The template's body is visible only in this source, so callers can link to just these pixel
// layouts; a new one needs its own line.
template void zrleEncodeTile<uint8_t, 1, 0>(uint8_t*, int, int, rdr::OutStream&, TilePalette&);
template void zrleEncodeTile<uint16_t, 2, 0>(uint16_t*, int, int, rdr::OutStream&, TilePalette&);
template void zrleEncodeTile<uint32_t, 4, 0>(uint32_t*, int, int, rdr::OutStream&, TilePalette&);
template void zrleEncodeTile<uint32_t, 3, 0>(uint32_t*, int, int, rdr::OutStream&, TilePalette&);
template void zrleEncodeTile<uint32_t, 3, 1>(uint32_t*, int, int, rdr::OutStream&, TilePalette&);

// Decoder of RFB rectangle payloads, written from the protocol description.
#include "tests/viewer/rfbdecoder.h"

#include <algorithm>
#include <cstring>

#include "tests/support/streaminflater.h"
#include "tests/viewer/rfbdecoder_tight.h"

namespace viewer {

namespace {

// The bytes are promoted to int before the shift, so the high one is not lost: 0x01 0x2C gives
// 300.
uint16_t ReadBig16(const uint8_t* bytes) { return uint16_t(bytes[0] << 8 | bytes[1]); }

// Each byte is widened to unsigned first, because a leading byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t ReadBig32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// Maps a channel of 0..max onto 0..255, rounding to nearest by adding half the divisor: 16 of 31
// gives (4080 + 15) / 31 = 132. Even a max of 65535 keeps the product within 32 bits.
uint32_t Scale(uint32_t value, uint32_t max)
{
    // Full 8-bit channels are the common case, and benchmarks compare whole
    // screens through here: spare them the division.
    if (max == 255)
        return value;
    // A channel without bits has no value to scale, and the division below would be by zero.
    if (max == 0)
        return 0;
    return (value * 255 + max / 2) / max;
}

// Room for the wire bytes of some pixels. Most reads are one pixel (a
// background, a subrectangle's colour, a run's colour) or a tile row: those
// need no allocation.
class ScratchBytes {
public:
    // The pointer holds until the next Get or the end of this object, and the bytes are not
    // cleared. The member array's 256 bytes are 64 pixels of 4 bytes, one full ZRLE tile row.
    uint8_t* Get(size_t length)
    {
        if (length <= sizeof m_small)
            return m_small;
        m_large.resize(length);
        return m_large.data();
    }

private:
    uint8_t m_small[64 * 4];
    std::vector<uint8_t> m_large;
};

}  // namespace

// Copies the fields without judging them and skips the pad bytes 13 to 15. A bits-per-pixel value
// that cannot be decoded is refused later, by DecodeRect.
PixelFormat PixelFormat::FromWire(const uint8_t wire[16])
{
    PixelFormat format;
    format.bitsPerPixel = wire[0];
    format.depth = wire[1];
    // The flag bytes are kept as sent, so ToWire gives them back unchanged, but operator== tells a
    // flag of 1 from any other nonzero value.
    format.bigEndian = wire[2];
    format.trueColour = wire[3];
    format.redMax = ReadBig16(wire + 4);
    format.greenMax = ReadBig16(wire + 6);
    format.blueMax = ReadBig16(wire + 8);
    format.redShift = wire[10];
    format.greenShift = wire[11];
    format.blueShift = wire[12];
    return format;
}

void PixelFormat::ToWire(uint8_t wire[16]) const
{
    // Clearing the whole record first is what leaves the three pad bytes at zero.
    std::memset(wire, 0, 16);
    wire[0] = bitsPerPixel;
    wire[1] = depth;
    wire[2] = bigEndian;
    wire[3] = trueColour;
    const uint16_t maxima[3] = {redMax, greenMax, blueMax};
    for (int i = 0; i < 3; ++i) {
        wire[4 + 2 * i] = uint8_t(maxima[i] >> 8);
        wire[5 + 2 * i] = uint8_t(maxima[i]);
    }
    wire[10] = redShift;
    wire[11] = greenShift;
    wire[12] = blueShift;
}

// Only the pointer is kept: the block must outlive the source and must not move while it is being
// read.
MemorySource::MemorySource(const void* data, size_t length)
    : m_data(static_cast<const uint8_t*>(data)), m_length(length)
{
}

MemorySource::MemorySource(const std::vector<uint8_t>& data) : MemorySource(data.data(), data.size()) {}

// All or nothing: a read that asks for too much copies nothing and leaves the position where it
// was.
bool MemorySource::Read(void* destination, size_t length)
{
    // The position never passes the length, so this subtraction cannot wrap, whereas adding a huge
    // length to the position could.
    if (length > m_length - m_position)
        return false;
    // An empty vector may hand over a null pointer, which memcpy does not accept even for zero
    // bytes.
    if (length)
        std::memcpy(destination, m_data + m_position, length);
    m_position += length;
    return true;
}

// The ZRLE inflater is made once here and kept across rectangles, since each one continues the
// same zlib stream.
RfbDecoder::RfbDecoder() : m_inflater(std::make_unique<StreamInflater>(StreamInflater::Zlib)) {}

// The destructor and the moves are defined here because the header only declares StreamInflater
// and TightState, and a unique_ptr needs the complete type to delete its object. A moved-from
// decoder has given up its inflater and must not decode ZRLE until another decoder is moved into
// it.
RfbDecoder::~RfbDecoder() = default;
RfbDecoder::RfbDecoder(RfbDecoder&&) noexcept = default;
RfbDecoder& RfbDecoder::operator=(RfbDecoder&&) noexcept = default;

// Negative sizes count as zero. The old picture is dropped, but the zlib streams, pixel format and
// colour map stay, as they belong to the connection and not to the screen size.
void RfbDecoder::Resize(int width, int height)
{
    m_width = std::max(width, 0);
    m_height = std::max(height, 0);
    m_pixels.assign(size_t(m_width) * m_height, 0);
}

// Nothing is checked here; the next DecodeRect refuses a format whose pixels are not 8, 16 or 32
// bits.
void RfbDecoder::SetPixelFormat(const PixelFormat& format) { m_format = format; }

// Overwrites the given range and keeps the entries around it. The map grows when needed and never
// shrinks; 10 entries from colour 20 need a size of 30, and new entries below 20 start as black. A
// negative first colour counts as 0.
void RfbDecoder::SetColourMap(int firstColour, const std::vector<ColourMapEntry>& entries)
{
    size_t end = size_t(std::max(firstColour, 0)) + entries.size();
    if (m_colourMap.size() < end)
        m_colourMap.resize(end);
    std::copy(entries.begin(), entries.end(), m_colourMap.begin() + std::max(firstColour, 0));
}

uint32_t RfbDecoder::ToRgb(uint32_t pixel) const
{
    if (!m_format.trueColour) {
        // A pixel beyond the entries received so far shows as black instead of reading past the
        // map.
        if (pixel >= m_colourMap.size())
            return 0;
        const ColourMapEntry& entry = m_colourMap[pixel];
        return uint32_t(entry.red >> 8) << 16 | uint32_t(entry.green >> 8) << 8 | uint32_t(entry.blue >> 8);
    }
    // Shifting before masking brings each field down to 0..max, the range Scale expects. In a
    // format with a red shift of 11 and a red max of 31, 0x8000 gives 16, which becomes 132.
    uint32_t red = Scale((pixel >> m_format.redShift) & m_format.redMax, m_format.redMax);
    uint32_t green = Scale((pixel >> m_format.greenShift) & m_format.greenMax, m_format.greenMax);
    uint32_t blue = Scale((pixel >> m_format.blueShift) & m_format.blueMax, m_format.blueMax);
    return red << 16 | green << 8 | blue;
}

// Returns false so that a caller can report and leave in one statement. A later call replaces the
// message, which lets a caller put a more precise one over that of a helper.
bool RfbDecoder::Fail(const std::string& message)
{
    m_error = message;
    return false;
}

// Resolves the wire's byte order, so that stored pixels can be shifted and masked directly. The
// default branch is the 32-bit case, as DecodeRect lets no other size through.
uint32_t RfbDecoder::PixelFromBytes(const uint8_t* bytes) const
{
    switch (m_format.bitsPerPixel) {
    case 8:
        return bytes[0];
    case 16:
        return m_format.bigEndian ? uint32_t(bytes[0] << 8 | bytes[1]) : uint32_t(bytes[1] << 8 | bytes[0]);
    default:
        if (m_format.bigEndian)
            return ReadBig32(bytes);
        return uint32_t(bytes[3]) << 24 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[1]) << 8 | bytes[0];
    }
}

// Reads all the bytes before converting any, so a short read leaves the output untouched.
bool RfbDecoder::ReadPixels(ByteSource& in, uint32_t* out, size_t count)
{
    const int bytesPerPixel = m_format.BytesPerPixel();
    ScratchBytes scratch;
    const size_t length = count * bytesPerPixel;
    uint8_t* bytes = scratch.Get(length);
    if (!in.Read(bytes, length))
        return Fail("short read in pixel data");
    for (size_t i = 0; i < count; ++i)
        out[i] = PixelFromBytes(bytes + i * bytesPerPixel);
    return true;
}

// Does no bounds check: callers must have verified that the area lies inside the framebuffer. An
// empty width or height paints nothing.
void RfbDecoder::Fill(int x, int y, int width, int height, uint32_t pixel)
{
    for (int row = y; row < y + height; ++row)
        std::fill_n(m_pixels.begin() + size_t(row) * m_width + x, width, pixel);
}

// Checks the format and the rectangle once for all encodings; the decoders below rely on that and
// check only what their own payload adds. After a failure the framebuffer may already hold part of
// the rectangle, and the source stands somewhere inside its payload.
bool RfbDecoder::DecodeRect(int x, int y, int width, int height, int32_t encoding, ByteSource& in)
{
    m_error.clear();
    const int bpp = m_format.bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 32)
        return Fail("unsupported bits per pixel " + std::to_string(bpp));
    if (x < 0 || y < 0 || width < 0 || height < 0 || x + width > m_width || y + height > m_height)
        return Fail("rectangle outside the framebuffer");
    switch (encoding) {
    case EncodingRaw:
        return DecodeRaw(x, y, width, height, in);
    case EncodingCopyRect:
        return DecodeCopyRect(x, y, width, height, in);
    case EncodingRRE:
        return DecodeRRE(x, y, width, height, in, false);
    case EncodingCoRRE:
        return DecodeRRE(x, y, width, height, in, true);
    case EncodingHextile:
        return DecodeHextile(x, y, width, height, in);
    case EncodingZRLE:
        return DecodeZRLE(x, y, width, height, in);
    case EncodingTight:
        return DecodeTight(x, y, width, height, in);
    default:
        return Fail("unknown encoding " + std::to_string(encoding));
    }
}

// Rows go straight into the framebuffer, so those before a short read remain painted. Hextile uses
// this for its raw tiles too.
bool RfbDecoder::DecodeRaw(int x, int y, int width, int height, ByteSource& in)
{
    for (int row = 0; row < height; ++row)
        if (!ReadPixels(in, &m_pixels[size_t(y + row) * m_width + x], size_t(width)))
            return false;
    return true;
}

bool RfbDecoder::DecodeCopyRect(int x, int y, int width, int height, ByteSource& in)
{
    uint8_t source[4];
    if (!in.Read(source, 4))
        return Fail("short read in CopyRect");
    // Both coordinates are unsigned on the wire, so only the right and bottom edges need a check.
    const int sourceX = ReadBig16(source), sourceY = ReadBig16(source + 2);
    if (sourceX + width > m_width || sourceY + height > m_height)
        return Fail("CopyRect source outside the framebuffer");
    // Rows are moved in the order that reads each source row before it is
    // overwritten; memmove copes with a source and destination in one row.
    auto moveRow = [&](int row) {
        std::memmove(&m_pixels[size_t(y + row) * m_width + x], &m_pixels[size_t(sourceY + row) * m_width + sourceX],
                     size_t(width) * sizeof(uint32_t));
    };
    // Moving a block down by one row from the top would overwrite source row 1 before it was read,
    // so a source above the destination is copied from the last row up.
    if (sourceY >= y)
        for (int row = 0; row < height; ++row) moveRow(row);
    else
        for (int row = height - 1; row >= 0; --row) moveRow(row);
    return true;
}

// Paints the background over the whole rectangle, then the subrectangles in wire order, so a later
// one covers an earlier one. The compact form differs only in its one-byte geometry fields and its
// size limit.
bool RfbDecoder::DecodeRRE(int x, int y, int width, int height, ByteSource& in, bool compact)
{
    uint8_t count[4];
    uint32_t background;
    if (!in.Read(count, 4))
        return Fail("short read in RRE header");
    if (!ReadPixels(in, &background, 1))
        return false;
    if (compact && (width > 255 || height > 255))
        return Fail("CoRRE rectangle larger than 255 x 255");
    Fill(x, y, width, height, background);
    const uint32_t subrects = ReadBig32(count);
    const size_t geometryBytes = compact ? 4 : 8;
    for (uint32_t i = 0; i < subrects; ++i) {
        uint32_t pixel;
        uint8_t geometry[8];
        // This message replaces the one ReadPixels may have set, so that the error names the
        // subrectangle.
        if (!ReadPixels(in, &pixel, 1) || !in.Read(geometry, geometryBytes))
            return Fail("short read in RRE subrectangle " + std::to_string(i));
        int sx, sy, sw, sh;
        if (compact) {
            sx = geometry[0], sy = geometry[1], sw = geometry[2], sh = geometry[3];
        } else {
            sx = ReadBig16(geometry), sy = ReadBig16(geometry + 2);
            sw = ReadBig16(geometry + 4), sh = ReadBig16(geometry + 6);
        }
        // The coordinates are relative to the rectangle. Fill does not check them, so they must be
        // held inside it here; the sums of two 16-bit values fit an int.
        if (sx + sw > width || sy + sh > height)
            return Fail("RRE subrectangle " + std::to_string(i) + " outside its rectangle");
        Fill(x + sx, y + sy, sw, sh, pixel);
    }
    return true;
}

bool RfbDecoder::DecodeHextile(int x, int y, int width, int height, ByteSource& in)
{
    enum { Raw = 1, BackgroundSpecified = 2, ForegroundSpecified = 4, AnySubrects = 8, SubrectsColoured = 16 };
    // Both colours carry over from tile to tile within this rectangle, and a tile sends only those
    // that change. They start unset for each rectangle, so nothing leaks in from the one before.
    uint32_t background = 0, foreground = 0;
    bool haveBackground = false, haveForeground = false;
    for (int tileY = y; tileY < y + height; tileY += 16) {
        for (int tileX = x; tileX < x + width; tileX += 16) {
            // Tiles at the right and bottom edges are cut to what remains: a width of 40 gives
            // tiles of 16, 16 and 8.
            const int tileWidth = std::min(16, x + width - tileX);
            const int tileHeight = std::min(16, y + height - tileY);
            uint8_t subencoding;
            if (!in.Read(&subencoding, 1))
                return Fail("short read in Hextile subencoding");
            // Raw overrules the other bits, and such a tile leaves the carried colours as they
            // were.
            if (subencoding & Raw) {
                if (!DecodeRaw(tileX, tileY, tileWidth, tileHeight, in))
                    return false;
                continue;
            }
            if (subencoding & BackgroundSpecified) {
                if (!ReadPixels(in, &background, 1))
                    return false;
                haveBackground = true;
            }
            // Without this check a first tile that sends no background would be painted with the
            // initial 0 and hide an encoder's mistake.
            if (!haveBackground)
                return Fail("Hextile tile without a background");
            Fill(tileX, tileY, tileWidth, tileHeight, background);
            if (subencoding & ForegroundSpecified) {
                if (!ReadPixels(in, &foreground, 1))
                    return false;
                haveForeground = true;
            }
            if (!(subencoding & AnySubrects))
                continue;
            uint8_t count;
            if (!in.Read(&count, 1))
                return Fail("short read in Hextile subrectangle count");
            const bool coloured = subencoding & SubrectsColoured;
            // Tested only when subrectangles follow, since a tile of plain background needs no
            // foreground.
            if (!coloured && !haveForeground)
                return Fail("Hextile mono tile without a foreground");
            for (int i = 0; i < count; ++i) {
                uint32_t pixel = foreground;
                uint8_t geometry[2];
                if (coloured && !ReadPixels(in, &pixel, 1))
                    return false;
                if (!in.Read(geometry, 2))
                    return Fail("short read in Hextile subrectangle");
                // Position and size are packed in half-bytes, with the size stored less one: 0x23
                // 0x41 is a 5 x 2 area at column 2, row 3.
                const int sx = geometry[0] >> 4, sy = geometry[0] & 15;
                const int sw = (geometry[1] >> 4) + 1, sh = (geometry[1] & 15) + 1;
                // Edge tiles are smaller than 16 x 16, so a geometry that is fine elsewhere can
                // still overrun here.
                if (sx + sw > tileWidth || sy + sh > tileHeight)
                    return Fail("Hextile subrectangle outside its tile");
                Fill(tileX + sx, tileY + sy, sw, sh, pixel);
            }
        }
    }
    return true;
}

// ZRLE carries a 32-bit true-colour pixel of depth 24 or less in 3 bytes
// when its colour bits all fit in the low 3 bytes (each max << shift below
// 2^24) or all in the high 3 (every shift at least 8). Which 3 of the 4 wire
// bytes travel follows from the byte order: the low bytes lead a
// little-endian pixel, the high bytes a big-endian one; when both fit, the
// leading three are sent.
int RfbDecoder::CpixelOffset() const
{
    const PixelFormat& f = m_format;
    if (f.bitsPerPixel != 32 || !f.trueColour || f.depth > 24)
        return -1;
    // The 64-bit shift keeps bits that move past bit 31; in 32 bits they would vanish and the
    // field could seem to fit.
    const bool fitsLow = (uint64_t(f.redMax) << f.redShift) < (1u << 24) &&
                         (uint64_t(f.greenMax) << f.greenShift) < (1u << 24) &&
                         (uint64_t(f.blueMax) << f.blueShift) < (1u << 24);
    const bool fitsHigh = f.redShift >= 8 && f.greenShift >= 8 && f.blueShift >= 8;
    const bool leading = f.bigEndian ? fitsHigh : fitsLow;
    const bool trailing = f.bigEndian ? fitsLow : fitsHigh;
    return leading ? 0 : trailing ? 1 : -1;
}

bool RfbDecoder::ReadCpixels(ByteSource& in, uint32_t* out, size_t count)
{
    const int offset = CpixelOffset();
    if (offset < 0)
        return ReadPixels(in, out, count);
    ScratchBytes scratch;
    uint8_t* bytes = scratch.Get(count * 3);
    if (!in.Read(bytes, count * 3))
        return Fail("short read in ZRLE pixels");
    for (size_t i = 0; i < count; ++i) {
        // The byte not sent stays zero, and PixelFromBytes then handles the byte order as for a
        // full pixel. Big-endian with offset 1, the bytes 10 20 30 (hex) become 00 10 20 30, pixel
        // 0x102030.
        uint8_t wire[4] = {0, 0, 0, 0};
        std::copy_n(&bytes[i * 3], 3, wire + offset);
        out[i] = PixelFromBytes(wire);
    }
    return true;
}

bool RfbDecoder::DecodeZRLE(int x, int y, int width, int height, ByteSource& in)
{
    uint8_t lengthBytes[4];
    if (!in.Read(lengthBytes, 4))
        return Fail("short read in ZRLE length");
    const uint32_t length = ReadBig32(lengthBytes);
    // Bounds the allocation below to 256 MiB before a corrupt length can ask for up to 4 GiB.
    if (length > (1u << 28))
        return Fail("ZRLE length implausible");
    std::vector<uint8_t> compressed(length);
    if (!in.Read(compressed.data(), length))
        return Fail("short read in ZRLE data");
    // Successive rectangles continue the connection's one stream, each
    // piece ending at a flush.
    std::vector<uint8_t> tiles;
    // Must run for every ZRLE rectangle, in order of arrival, since later data can refer back to
    // earlier output.
    if (!m_inflater->Read(compressed, tiles))
        return Fail("ZRLE " + m_inflater->Error());
    MemorySource tileSource(tiles);
    for (int tileY = y; tileY < y + height; tileY += 64)
        for (int tileX = x; tileX < x + width; tileX += 64)
            if (!DecodeZrleTile(tileSource, tileX, tileY, std::min(64, x + width - tileX),
                                std::min(64, y + height - tileY)))
                return false;
    // Leftover bytes mean that encoder and decoder disagree about the tiles, even if each tile
    // decoded without complaint.
    if (tileSource.Remaining() != 0)
        return Fail("ZRLE data has " + std::to_string(tileSource.Remaining()) + " bytes after the last tile");
    return true;
}

namespace {

// The length is one more than the sum of the bytes, and a byte below 255 ends it: 255 44 is 300, a
// single 0 is 1, and 256 needs 255 0.
bool ReadRunLength(ByteSource& in, size_t& length)
{
    length = 1;
    uint8_t byte;
    do {
        if (!in.Read(&byte, 1))
            return false;
        length += byte;
    } while (byte == 255);
    return true;
}

}  // namespace

// Decodes into a tile of its own and copies it to the framebuffer at the end, so a malformed tile
// paints nothing. The top bit of the subencoding selects runs and the low seven give the palette
// size; 0 and 1 are the raw and single-colour tiles.
bool RfbDecoder::DecodeZrleTile(ByteSource& in, int x, int y, int width, int height)
{
    uint8_t subencoding;
    if (!in.Read(&subencoding, 1))
        return Fail("short read in ZRLE subencoding");
    const size_t count = size_t(width) * height;
    std::vector<uint32_t> tile(count);
    uint32_t palette[128];
    const bool runLength = subencoding & 128;
    const int paletteSize = subencoding & 127;
    if (subencoding == 0) {
        if (!ReadCpixels(in, tile.data(), count))
            return false;
    } else if (subencoding == 1) {
        if (!ReadCpixels(in, palette, 1))
            return false;
        std::fill(tile.begin(), tile.end(), palette[0]);
    } else if (!runLength) {
        if (paletteSize > 16)
            return Fail("ZRLE subencoding " + std::to_string(subencoding) + " is not defined");
        if (!ReadCpixels(in, palette, paletteSize))
            return false;
        // Sizes 2, 3 to 4 and 5 to 16 take 1, 2 and 4 bits. Each row is padded to a whole byte, so
        // 10 pixels of 2 bits take 3 bytes.
        const int bits = paletteSize == 2 ? 1 : paletteSize <= 4 ? 2 : 4;
        const size_t rowBytes = (size_t(width) * bits + 7) / 8;
        std::vector<uint8_t> row(rowBytes);
        for (int j = 0; j < height; ++j) {
            if (!in.Read(row.data(), rowBytes))
                return Fail("short read in ZRLE packed palette");
            for (int i = 0; i < width; ++i) {
                const size_t bit = size_t(i) * bits;
                // The leftmost pixel sits in the highest bits. With 2 bits, pixel 5 starts at bit
                // 10, so byte 1 is shifted right by 8 - 2 - 2 = 4.
                const int index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                // The bits can hold more than the palette does: three colours use 2 bits, which
                // can also say 3.
                if (index >= paletteSize)
                    return Fail("ZRLE palette index out of range");
                tile[size_t(j) * width + i] = palette[index];
            }
        }
    } else {
        if (paletteSize == 1)
            return Fail("ZRLE subencoding 129 is not defined");
        // A size of 0 means runs without a palette; nothing is read, and each run brings its own
        // pixel.
        if (!ReadCpixels(in, palette, paletteSize))
            return false;
        size_t position = 0;
        while (position < count) {
            uint32_t pixel;
            size_t length = 1;
            if (paletteSize == 0) {
                if (!ReadCpixels(in, &pixel, 1))
                    return false;
                if (!ReadRunLength(in, length))
                    return Fail("short read in ZRLE run length");
            } else {
                uint8_t index;
                if (!in.Read(&index, 1))
                    return Fail("short read in ZRLE palette run");
                if ((index & 127) >= paletteSize)
                    return Fail("ZRLE palette index out of range");
                pixel = palette[index & 127];
                // Without the top bit the index stands for a single pixel, and no length follows.
                if ((index & 128) && !ReadRunLength(in, length))
                    return Fail("short read in ZRLE run length");
            }
            // Runs may cross rows but not the tile's end. Comparing with the space left avoids a
            // sum that could wrap.
            if (length > count - position)
                return Fail("ZRLE run beyond the tile end");
            std::fill_n(tile.begin() + position, length, pixel);
            position += length;
        }
    }
    for (int j = 0; j < height; ++j)
        std::copy_n(tile.begin() + size_t(j) * width, width, m_pixels.begin() + size_t(y + j) * m_width + x);
    return true;
}

}  // namespace viewer

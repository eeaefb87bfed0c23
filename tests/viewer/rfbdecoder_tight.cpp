// Decoder of Tight (encoding 7) rectangles, written from the public RFB
// protocol description: a control byte whose low four bits reset the zlib
// streams, then a fill, a JPEG picture or basic compression (one of four
// streams, with the copy, palette or gradient filter).
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "tests/viewer/rfbdecoder.h"
#include "tests/viewer/rfbdecoder_tight.h"

namespace viewer {

namespace {

// DecodeTight refuses a wider rectangle before it reads any of the payload.
constexpr int MaxTightWidth = 2048;

// Takes one to three bytes, low bits first; the top bit of the first two says that another
// follows. 0xAC 0x02 is 44 + 2 * 128 = 300. The third byte gives all eight bits, so a length stays
// below 2^22 and the buffers sized from it stay under 4 MiB.
bool ReadCompactLength(ByteSource& in, size_t& length)
{
    length = 0;
    for (int i = 0; i < 3; ++i) {
        uint8_t byte;
        if (!in.Read(&byte, 1))
            return false;
        length |= size_t(i < 2 ? byte & 0x7F : byte) << (7 * i);
        if (i == 2 || !(byte & 0x80))
            break;
    }
    return true;
}

// One colour field of a pixel, in its own range of 0..max and not scaled to 8 bits, as the
// gradient filter needs it.
struct Component {
    int shift;
    uint32_t max;
    uint32_t Of(uint32_t pixel) const { return (pixel >> shift) & max; }
};

}  // namespace

// A 32-bit true-colour pixel of depth 24 with 8-bit fields travels as three
// bytes, red, green, blue; any other as a plain pixel.
static bool ThreeByteTightPixels(const PixelFormat& f)
{
    // The shifts are not tested, since the three bytes have a fixed order and ReadTightPixels puts
    // each at its shift. DecodeTightBasic sizes its data by this same test, so the two cannot
    // disagree.
    return f.trueColour && f.bitsPerPixel == 32 && f.depth == 24 && f.redMax == 255 && f.greenMax == 255 &&
           f.blueMax == 255;
}

// Scales 8-bit channels to the format's own range, rounding to nearest: 128 for a max of 31 gives
// (3968 + 127) / 255 = 16. JPEG pixels thus end up in the same form as the other pixels in the
// framebuffer.
uint32_t RfbDecoder::PixelFromRgb(uint32_t red, uint32_t green, uint32_t blue) const
{
    const PixelFormat& f = m_format;
    const auto field = [](uint32_t value, uint32_t max) { return (value * max + 127) / 255; };
    return field(red, f.redMax) << f.redShift | field(green, f.greenMax) << f.greenShift |
           field(blue, f.blueMax) << f.blueShift;
}

// Serves both the connection and inflated data wrapped in a MemorySource, so fills, palettes and
// copied pixels share one reading of the format.
bool RfbDecoder::ReadTightPixels(ByteSource& in, uint32_t* out, size_t count)
{
    if (!ThreeByteTightPixels(m_format))
        return ReadPixels(in, out, count);
    std::vector<uint8_t> bytes(count * 3);
    if (!in.Read(bytes.data(), bytes.size()))
        return Fail("short read in Tight pixels");
    for (size_t i = 0; i < count; ++i)
        out[i] = uint32_t(bytes[i * 3]) << m_format.redShift | uint32_t(bytes[i * 3 + 1]) << m_format.greenShift |
                 uint32_t(bytes[i * 3 + 2]) << m_format.blueShift;
    return true;
}

// length bytes of filtered data: as they are when fewer than 12, otherwise
// a compact length and that many bytes of the stream, which must inflate
// to exactly length bytes.
bool RfbDecoder::ReadTightData(ByteSource& in, int stream, size_t length, std::vector<uint8_t>& data)
{
    data.clear();
    // Short data bypasses zlib: the stream is neither created nor advanced, and no length precedes
    // the bytes.
    if (length < 12) {
        data.resize(length);
        if (!in.Read(data.data(), length))
            return Fail("short read in Tight data");
        return true;
    }
    size_t compressedLength;
    if (!ReadCompactLength(in, compressedLength))
        return Fail("short read in Tight length");
    std::vector<uint8_t> compressed(compressedLength);
    if (!in.Read(compressed.data(), compressedLength))
        return Fail("short read in Tight zlib data");
    // A stream is made at its first use and again after a reset, so an empty slot means that the
    // next data starts a new zlib stream.
    std::unique_ptr<StreamInflater>& inflater = m_tight->streams[stream];
    if (!inflater)
        inflater = std::make_unique<StreamInflater>(StreamInflater::Zlib);
    if (!inflater->Read(compressed, data))
        return Fail("Tight stream " + std::to_string(stream) + ": " + inflater->Error());
    // Callers index the data by the length they asked for, so output that is too short must not
    // get through; a surplus is refused as well.
    if (data.size() != length)
        return Fail("Tight stream " + std::to_string(stream) + " gave " + std::to_string(data.size()) +
                    " bytes for " + std::to_string(length));
    return true;
}

// The entry point for Tight: it creates the state that ReadTightData and DecodeTightJpeg use
// without checking, so those must be reached through here.
bool RfbDecoder::DecodeTight(int x, int y, int width, int height, ByteSource& in)
{
    if (width > MaxTightWidth)
        return Fail("Tight rectangle wider than 2048 pixels");
    if (!m_tight)
        m_tight = std::make_unique<TightState>();
    uint8_t control;
    if (!in.Read(&control, 1))
        return Fail("short read in Tight control byte");
    // Resets apply whatever the kind, fills and JPEG included, and must come before any data is
    // read, as this rectangle may already use the fresh stream.
    for (int stream = 0; stream < 4; ++stream)
        if (control & (1 << stream))
            m_tight->streams[stream].reset();
    // 8 is a fill and 9 a JPEG. Values below 8 are basic compression, whose lower bits
    // DecodeTightBasic takes apart itself.
    const int kind = control >> 4;
    if (kind == 8) {
        uint32_t pixel;
        if (!ReadTightPixels(in, &pixel, 1))
            return false;
        Fill(x, y, width, height, pixel);
        return true;
    }
    if (kind == 9)
        return DecodeTightJpeg(x, y, width, height, in);
    if (kind > 9)
        return Fail("Tight compression type " + std::to_string(kind) + " is not defined");
    return DecodeTightBasic(x, y, width, height, control, in);
}

// No Tight rectangle has arrived while the state is missing, so the count is zero.
uint64_t RfbDecoder::TightJpegRects() const { return m_tight ? m_tight->jpegRects : 0; }
uint64_t RfbDecoder::TightJpegPixels() const { return m_tight ? m_tight->jpegPixels : 0; }

// The picture is decoded into a buffer of its own; the framebuffer and the counters change only
// after complete success.
bool RfbDecoder::DecodeTightJpeg(int x, int y, int width, int height, ByteSource& in)
{
    if (!m_format.trueColour || m_format.bitsPerPixel < 16)
        return Fail("Tight JPEG for a viewer that is not true colour of 16 or 32 bits");
    size_t length;
    if (!ReadCompactLength(in, length))
        return Fail("short read in Tight JPEG length");
    std::vector<uint8_t> jpeg(length);
    if (!in.Read(jpeg.data(), length))
        return Fail("short read in Tight JPEG data");
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr)
        return Fail("JPEG decompressor cannot start");
    int jpegWidth = 0, jpegHeight = 0, subsampling = 0, colourspace = 0;
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    // The size is compared before decompressing, because TurboJPEG may scale a picture to the size
    // asked for, and a wrong one could then pass unnoticed.
    const bool read =
        tjDecompressHeader3(handle, jpeg.data(), length, &jpegWidth, &jpegHeight, &subsampling, &colourspace) == 0 &&
        jpegWidth == width && jpegHeight == height &&
        tjDecompress2(handle, jpeg.data(), length, rgb.data(), width, width * 3, height, TJPF_RGB, 0) == 0;
    // The text is copied before the handle is destroyed, since it may live inside the handle.
    const std::string error = tjGetErrorStr2(handle);
    tjDestroy(handle);
    if (!read)
        return Fail("Tight JPEG does not decode to " + std::to_string(width) + "x" + std::to_string(height) + ": " +
                    error);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const uint8_t* p = &rgb[(size_t(row) * width + column) * 3];
            m_pixels[size_t(y + row) * m_width + x + column] = PixelFromRgb(p[0], p[1], p[2]);
        }
    ++m_tight->jpegRects;
    m_tight->jpegPixels += uint64_t(width) * height;
    return true;
}

// Gets the filtered data, turns it into pixels and copies those to the framebuffer last, so a
// failure paints nothing.
bool RfbDecoder::DecodeTightBasic(int x, int y, int width, int height, int control, ByteSource& in)
{
    // Bits 4 and 5 choose the stream and bit 6 announces a filter byte: 0x60 is stream 2 with a
    // filter. Without that byte the copy filter, 0, applies.
    const int stream = (control >> 4) & 3;
    uint8_t filter = 0;
    if ((control & 0x40) && !in.Read(&filter, 1))
        return Fail("short read in Tight filter id");
    const size_t area = size_t(width) * height;
    const size_t pixelBytes = ThreeByteTightPixels(m_format) ? 3 : size_t(m_format.BytesPerPixel());
    std::vector<uint8_t> data;
    std::vector<uint32_t> pixels(area);
    // Copy and gradient data have the same layout; for the gradient these pixels are still
    // differences, resolved further down.
    if (filter == 0 || filter == 2) {
        if (filter == 2 && (!m_format.trueColour || m_format.bitsPerPixel < 16))
            return Fail("Tight gradient filter for a viewer that is not true colour of 16 or 32 bits");
        if (!ReadTightData(in, stream, area * pixelBytes, data))
            return false;
        MemorySource source(data);
        if (!ReadTightPixels(source, pixels.data(), area))
            return false;
    } else if (filter == 1) {
        uint8_t count;
        if (!in.Read(&count, 1))
            return Fail("short read in Tight palette size");
        // The size is sent less one, so a byte of 255 means 256 colours, which exactly fill the
        // array below.
        const size_t colours = size_t(count) + 1;
        if (colours < 2)
            return Fail("Tight palette of one colour");
        uint32_t palette[256];
        if (!ReadTightPixels(in, palette, colours))
            return false;
        // Two colours take one bit per pixel with rows padded to a byte, so 10 pixels need 2
        // bytes; larger palettes take a byte per pixel.
        const size_t rowBytes = colours == 2 ? size_t(width + 7) / 8 : size_t(width);
        if (!ReadTightData(in, stream, rowBytes * height, data))
            return false;
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const uint8_t* line = &data[size_t(row) * rowBytes];
                // The leftmost pixel is the top bit: column 10 is bit 5 of the row's second byte.
                const size_t index = colours == 2 ? (line[column / 8] >> (7 - column % 8)) & 1 : line[column];
                if (index >= colours)
                    return Fail("Tight palette index out of range");
                pixels[size_t(row) * width + column] = palette[index];
            }
    } else {
        return Fail("Tight filter " + std::to_string(filter) + " is not defined");
    }
    if (filter == 2) {
        const Component components[] = {{m_format.redShift, m_format.redMax},
                                        {m_format.greenShift, m_format.greenMax},
                                        {m_format.blueShift, m_format.blueMax}};
        // Works in place, row by row from the left, because each prediction needs the left, upper
        // and upper-left pixels already restored. Neighbours outside the rectangle count as 0.
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) {
                const size_t i = size_t(row) * width + column;
                uint32_t value = 0;
                for (const Component& c : components) {
                    const int left = column > 0 ? int(c.Of(pixels[i - 1])) : 0;
                    const int above = row > 0 ? int(c.Of(pixels[i - width])) : 0;
                    const int corner = column > 0 && row > 0 ? int(c.Of(pixels[i - width - 1])) : 0;
                    // The prediction is clamped to the field's range, then the sum wraps: left
                    // 200, above 180 and corner 100 give 280, held to 255; a difference of 10
                    // makes 265 % 256 = 9.
                    const uint32_t predicted = uint32_t(std::clamp(left + above - corner, 0, int(c.max)));
                    value |= ((predicted + c.Of(pixels[i])) % (c.max + 1)) << c.shift;
                }
                // Stored only after all three fields are done, since until then this pixel still
                // holds their differences.
                pixels[i] = value;
            }
    }
    for (int row = 0; row < height; ++row)
        std::copy_n(&pixels[size_t(row) * width], width, m_pixels.begin() + size_t(y + row) * m_width + x);
    return true;
}

}  // namespace viewer

// An independent RFB framebuffer-update decoder for the test viewer.
//
// Written from the RFB 3.3 protocol alone and sharing no code with the
// server, so that a round trip through it checks the server's encoders
// rather than restating them. It decodes Raw, CopyRect, RRE, CoRRE, Hextile
// ZRLE and Tight (7) rectangles into a framebuffer that holds the viewer's pixel values;
// RGB values are derived from them through the pixel format (and colour map).
//
//   viewer::RfbDecoder decoder;
//   decoder.Resize(1024, 768);                      // from ServerInit
//   decoder.SetPixelFormat(format);                 // what we sent in SetPixelFormat
//   MySocketSource in(socket);                      // your ByteSource
//   if (!decoder.DecodeRect(x, y, w, h, encoding, in))
//       FAIL() << decoder.Error();
//   uint32_t rgb = decoder.Rgb(10, 20);             // 0x00RRGGBB
//
// One decoder belongs to one connection: its ZRLE inflate stream and the
// four Tight streams live as long as the decoder (a Tight rectangle may
// reset any of them), because the protocol keeps them per connection. Every malformed input is reported as false with a message in
// Error(); the decoder never reads or writes outside its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class StreamInflater;

namespace viewer {

// The encodings this decoder understands (RFB numbers).
enum Encoding : int32_t {
    EncodingRaw = 0,
    EncodingCopyRect = 1,
    EncodingRRE = 2,
    EncodingCoRRE = 4,
    EncodingHextile = 5,
    EncodingTight = 7,
    EncodingZRLE = 16,
    // Pseudo-encodings: rectangles that carry no pixels.
    EncodingExtendedKeyEvent = -258,
    // Pseudo-encodings the viewer handles itself: the framebuffer's size.
    EncodingDesktopSize = -223,
    EncodingExtendedDesktopSize = -308,
};

// The 16-byte RFB pixel-format record, 16-bit fields in host order.
struct PixelFormat {
    uint8_t bitsPerPixel = 32;
    uint8_t depth = 24;
    uint8_t bigEndian = 0;
    uint8_t trueColour = 1;
    uint16_t redMax = 255;
    uint16_t greenMax = 255;
    uint16_t blueMax = 255;
    uint8_t redShift = 16;
    uint8_t greenShift = 8;
    uint8_t blueShift = 0;

    // Reads / writes the wire form (16-bit fields big-endian, 3 pad bytes).
    static PixelFormat FromWire(const uint8_t wire[16]);
    void ToWire(uint8_t wire[16]) const;
    int BytesPerPixel() const { return bitsPerPixel / 8; }
    bool operator==(const PixelFormat&) const = default;
};

// Where rectangle payloads come from: a socket, a memory block, ...
// Read must deliver exactly `length` bytes or return false.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual bool Read(void* destination, size_t length) = 0;
};

// A ByteSource over a memory block; remembers how much was consumed so a
// test can check that a rectangle used exactly its bytes.
class MemorySource : public ByteSource {
public:
    MemorySource(const void* data, size_t length);
    explicit MemorySource(const std::vector<uint8_t>& data);
    bool Read(void* destination, size_t length) override;
    size_t Consumed() const { return m_position; }
    size_t Remaining() const { return m_length - m_position; }

private:
    const uint8_t* m_data;
    size_t m_length;
    size_t m_position = 0;
};

// One colour-map entry as SetColourMapEntries carries it (16-bit channels).
struct ColourMapEntry {
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;
};

class RfbDecoder {
public:
    RfbDecoder();
    ~RfbDecoder();
    RfbDecoder(const RfbDecoder&) = delete;
    RfbDecoder& operator=(const RfbDecoder&) = delete;
    RfbDecoder(RfbDecoder&&) noexcept;
    RfbDecoder& operator=(RfbDecoder&&) noexcept;

    // Sets the framebuffer size (pixels are cleared to 0).
    void Resize(int width, int height);
    // The format the server sends pixels in. Pixels already decoded keep
    // their values; request a full update after changing it.
    void SetPixelFormat(const PixelFormat& format);
    const PixelFormat& Format() const { return m_format; }
    // Stores colour-map entries from SetColourMapEntries (first colour,
    // entries); used by Rgb() when the format is not true colour.
    void SetColourMap(int firstColour, const std::vector<ColourMapEntry>& entries);

    // Decodes one rectangle whose 12-byte header has already been read:
    // reads exactly its payload from `in` and paints it into the
    // framebuffer. Returns false (and sets Error()) on unknown encodings,
    // rectangles outside the framebuffer, short input or malformed data.
    bool DecodeRect(int x, int y, int width, int height, int32_t encoding, ByteSource& in);
    const std::string& Error() const { return m_error; }

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // The pixel value at (x, y) as the server sent it (byte order resolved).
    uint32_t Pixel(int x, int y) const { return m_pixels[size_t(y) * m_width + x]; }
    // 0x00RRGGBB of that pixel: true-colour fields scaled to 8 bits with
    // rounding, or the colour map's 16-bit entry cut to its top 8 bits.
    uint32_t Rgb(int x, int y) const { return ToRgb(Pixel(x, y)); }
    uint32_t ToRgb(uint32_t pixel) const;
    // All pixel values, row by row.
    const std::vector<uint32_t>& Pixels() const { return m_pixels; }
    // Tight rectangles that came as JPEG, and their pixels: what may differ
    // from the server's picture.
    uint64_t TightJpegRects() const;
    uint64_t TightJpegPixels() const;

private:
    bool Fail(const std::string& message);
    bool ReadPixels(ByteSource& in, uint32_t* out, size_t count);
    uint32_t PixelFromBytes(const uint8_t* bytes) const;
    void Fill(int x, int y, int width, int height, uint32_t pixel);
    bool DecodeRaw(int x, int y, int width, int height, ByteSource& in);
    bool DecodeCopyRect(int x, int y, int width, int height, ByteSource& in);
    bool DecodeRRE(int x, int y, int width, int height, ByteSource& in, bool compact);
    bool DecodeHextile(int x, int y, int width, int height, ByteSource& in);
    bool DecodeZRLE(int x, int y, int width, int height, ByteSource& in);
    bool DecodeZrleTile(ByteSource& tile, int x, int y, int width, int height);
    int CpixelOffset() const;
    bool ReadCpixels(ByteSource& in, uint32_t* out, size_t count);
    // Encoding 7, in rfbdecoder_tight.cpp.
    struct TightState;
    bool DecodeTight(int x, int y, int width, int height, ByteSource& in);
    bool ReadTightPixels(ByteSource& in, uint32_t* out, size_t count);
    bool ReadTightData(ByteSource& in, int stream, size_t length, std::vector<uint8_t>& data);
    bool DecodeTightJpeg(int x, int y, int width, int height, ByteSource& in);
    bool DecodeTightBasic(int x, int y, int width, int height, int control, ByteSource& in);
    uint32_t PixelFromRgb(uint32_t red, uint32_t green, uint32_t blue) const;

    int m_width = 0;
    int m_height = 0;
    PixelFormat m_format;
    std::vector<ColourMapEntry> m_colourMap;
    std::vector<uint32_t> m_pixels;
    std::unique_ptr<StreamInflater> m_inflater;
    std::unique_ptr<TightState> m_tight;
    std::string m_error;
};

}  // namespace viewer

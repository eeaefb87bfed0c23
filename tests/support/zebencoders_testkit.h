// Shared by the encoder tests and benchmarks: viewer formats, pictures that
// look like real screens (text, windows, photographs, gradients, noise) and
// worst cases, and a check that runs encoder output through the test
// viewer's independent decoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoding/pixelformat.h"
#include "encoding/zebencodemgr.h"
#include "encoding/zebencoder.h"
#include "tests/viewer/rfbdecoder.h"

namespace encodertest {

// The local framebuffer of the tests: 32-bit true colour, red 16, green 8,
// blue 0, little-endian, as a 24-bit X screen gives it.
inline constexpr PixelFormat Local32 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
// A colour-map desktop (8-bit PseudoColor).
inline constexpr PixelFormat Local8ColourMap = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct ViewerFormat {
    const char* name;
    PixelFormat format;
};

inline std::vector<ViewerFormat> ViewerFormats()
{
    return {
        {"bgr233", {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0}},
        {"colourmap8", {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"rgb565le", {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0}},
        {"rgb565be", {16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0}},
        {"rgb888le_lead3", {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0}},
        {"rgb888be_trail3", {32, 24, 1, 1, 255, 255, 255, 16, 8, 0, 0, 0}},
        {"rgb888le_high_trail3", {32, 24, 0, 1, 255, 255, 255, 24, 16, 8, 0, 0}},
        {"rgb888be_high_lead3", {32, 24, 1, 1, 255, 255, 255, 24, 16, 8, 0, 0}},
        {"rgb888le_whole4", {32, 24, 0, 1, 255, 255, 255, 24, 8, 0, 0, 0}},
        {"rgb888be_whole4", {32, 24, 1, 1, 255, 255, 255, 24, 8, 0, 0, 0}},
        // Colour bits that fit both the low and the high 3 bytes.
        {"rgb555le_both_lead3", {32, 15, 0, 1, 31, 31, 31, 18, 13, 8, 0, 0}},
        {"rgb555be_both_lead3", {32, 15, 1, 1, 31, 31, 31, 18, 13, 8, 0, 0}},
        // Maxima with low zero bits: blue's values still reach bit 0.
        {"oddmax_whole4", {32, 0, 1, 1, 0xFF00, 0xFF00, 0xFF00, 16, 8, 0, 0, 0}},
    };
}

inline viewer::PixelFormat ToViewer(const PixelFormat& f)
{
    uint8_t wire[16];
    f.WriteWire(wire);
    return viewer::PixelFormat::FromWire(wire);
}

// A picture of width x height pixels in Local32 (or 8-bit indices).
struct Picture {
    int width = 0;
    int height = 0;
    int bytesPerPixel = 4;
    std::vector<uint8_t> bytes;

    Picture(int w, int h, int bpp = 4) : width(w), height(h), bytesPerPixel(bpp), bytes(size_t(w) * h * bpp + 4) {}
    void Set(int x, int y, uint32_t rgb)
    {
        std::memcpy(&bytes[(size_t(y) * width + x) * bytesPerPixel], &rgb, bytesPerPixel);
    }
    uint32_t Get(int x, int y) const
    {
        uint32_t value = 0;
        std::memcpy(&value, &bytes[(size_t(y) * width + x) * bytesPerPixel], bytesPerPixel);
        return value;
    }
    void FillRect(int x, int y, int w, int h, uint32_t rgb)
    {
        for (int j = y; j < y + h && j < height; ++j)
            for (int i = x; i < x + w && i < width; ++i)
                Set(i, j, rgb);
    }
};

// A picture as the encoder manager's framebuffer, in the screen format
// given, for tests that drive the manager as a session does.
class PictureView : public zebFramebufferView {
public:
    explicit PictureView(const Picture& picture, const PixelFormat& format = Local32)
        : m_picture(picture), m_format(format) {}
    void DescribeScreen(zebScreenRecord& screen) const override
    {
        screen.width = uint16_t(m_picture.width);
        screen.height = uint16_t(m_picture.height);
        screen.format = m_format;
    }
    const uint8_t* BackBuffer() const override { return m_picture.bytes.data(); }
    uint32_t BackBufferSize() const override
    {
        return uint32_t(m_picture.width) * m_picture.height * m_picture.bytesPerPixel;
    }

private:
    const Picture& m_picture;
    PixelFormat m_format;
};

inline Picture Noise(int w, int h, uint32_t seed, int bpp = 4)
{
    Picture picture(w, h, bpp);
    std::mt19937 random(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.Set(x, y, random() & (bpp == 4 ? 0xFFFFFFu : 0xFFu));
    return picture;
}

inline Picture Gradient(int w, int h)
{
    Picture picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.Set(x, y, uint32_t(x * 255 / std::max(w - 1, 1)) << 16 | uint32_t(y * 255 / std::max(h - 1, 1)) << 8 |
                                  uint32_t((x + y) * 255 / std::max(w + h - 2, 1)));
    return picture;
}

// Dark text on a light background: glyph-like strokes in 8 x 16 cells.
inline Picture Text(int w, int h, uint32_t seed)
{
    Picture picture(w, h);
    picture.FillRect(0, 0, w, h, 0xF8F8F0);
    std::mt19937 random(seed);
    for (int row = 0; row + 16 <= h; row += 16)
        for (int column = 0; column + 8 <= w; column += 8) {
            if (random() % 6 == 0)
                continue;
            const uint32_t ink = random() % 10 == 0 ? 0x2040C0 : 0x101010;
            for (int stroke = 0; stroke < 4; ++stroke) {
                const int x = column + 1 + int(random() % 6), y = row + 3 + int(random() % 11);
                if (random() % 2)
                    picture.FillRect(x, y, 1 + int(random() % 5), 1, ink);
                else
                    picture.FillRect(x, y, 1, 1 + int(random() % 8), ink);
            }
        }
    return picture;
}

// Overlapping windows: flat bodies, borders, gradient title bars, some text.
inline Picture Desktop(int w, int h, uint32_t seed)
{
    Picture picture(w, h);
    std::mt19937 random(seed);
    picture.FillRect(0, 0, w, h, 0x3A6EA5);
    for (int window = 0; window < 6; ++window) {
        const int ww = w / 4 + int(random() % std::max(w / 2, 1)), wh = h / 4 + int(random() % std::max(h / 2, 1));
        const int wx = int(random() % std::max(w - ww / 2, 1)), wy = int(random() % std::max(h - wh / 2, 1));
        picture.FillRect(wx, wy, ww, wh, 0x404040);
        picture.FillRect(wx + 1, wy + 1, ww - 2, wh - 2, window % 2 ? 0xFFFFFF : 0xECE9D8);
        for (int x = 1; x < ww - 1; ++x)
            picture.FillRect(wx + x, wy + 1, 1, 20, uint32_t(0x0A246A + (x * 0x80 / ww) * 0x010101));
        Picture text = Text(std::max(ww - 10, 8), std::max(wh - 30, 16), seed + window);
        for (int y = 0; y < text.height && wy + 25 + y < h; ++y)
            for (int x = 0; x < text.width && wx + 5 + x < w; ++x)
                picture.Set(wx + 5 + x, wy + 25 + y, text.Get(x, y));
    }
    return picture;
}

// A smooth picture with fine grain, standing in for a photograph.
inline Picture Photo(int w, int h, uint32_t seed)
{
    Picture picture = Gradient(w, h);
    std::mt19937 random(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t rgb = picture.Get(x, y);
            uint32_t out = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                int channel = int((rgb >> shift) & 255) + int(random() % 9) - 4;
                out |= uint32_t(std::clamp(channel, 0, 255)) << shift;
            }
            picture.Set(x, y, out);
        }
    return picture;
}

// The encoder benchmarks' synthetic frames by name: terminal, desktop,
// photo and gradient; any other name is noise.
inline Picture SyntheticFrame(const std::string& name, int w, int h)
{
    if (name == "terminal")
        return Text(w, h, 1);
    if (name == "desktop")
        return Desktop(w, h, 2);
    if (name == "photo")
        return Photo(w, h, 3);
    if (name == "gradient")
        return Gradient(w, h);
    return Noise(w, h, 4);
}

// Fills `size` bytes with frame `name` of the screen corpus (1920 x 1080,
// four bytes a pixel, in QUIRN_CORPUS_DIR or else build/corpus); false
// when the file is missing or short.
inline bool ReadCorpusFrame(const std::string& name, void* bytes, size_t size)
{
    const char* folder = std::getenv("QUIRN_CORPUS_DIR");
    const std::string path = std::string(folder ? folder : "build/corpus") + "/" + name + ".bgrx";
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    const bool read = std::fread(bytes, 1, size, file) == size;
    std::fclose(file);
    return read;
}

// Alternating colours pixel by pixel.
inline Picture Checkerboard(int w, int h, uint32_t a, uint32_t b)
{
    Picture picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.Set(x, y, (x + y) % 2 ? b : a);
    return picture;
}

// Every tile uses `colours` distinct colours in short runs.
inline Picture ManyColours(int w, int h, int colours)
{
    Picture picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            picture.Set(x, y, (uint32_t((x / 2 + y * 7) % colours) * 0x020305 + 0x101010) & 0xFFFFFF);
    return picture;
}

// The pixels TranslateRect produces for rect, as numbers in the viewer's
// byte order: what a correct decoder must reproduce. Bits outside a
// true-colour viewer's colour fields mean nothing and are cleared.
inline uint32_t ColourMask(const PixelFormat& f)
{
    if (!f.trueColour)
        return 0xFFFFFFFF;
    return uint32_t(f.redMax) << f.redShift | uint32_t(f.greenMax) << f.greenShift | uint32_t(f.blueMax) << f.blueShift;
}

inline std::vector<uint32_t> Translated(zebEncoder& encoder, const Picture& picture, const Rect& rect)
{
    const int bytes = encoder.TargetFormat().bitsPerPixel / 8;
    std::vector<uint8_t> raw(size_t(rect.width()) * rect.height() * bytes + 4);
    encoder.TranslateRect(encoder.ScreenSource(picture.bytes.data()), raw.data(), rect);
    std::vector<uint32_t> values(size_t(rect.width()) * rect.height());
    const bool big = encoder.RemoteFormat().bigEndian;
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t value = 0;
        for (int b = 0; b < bytes; ++b)
            value |= uint32_t(raw[i * bytes + b]) << (big ? 8 * (bytes - 1 - b) : 8 * b);
        values[i] = value & ColourMask(encoder.TargetFormat());
    }
    return values;
}

// Decodes `length` bytes of encoder output made of `rects` rectangles (each
// with its 12-byte header). Returns "" or what went wrong.
inline std::string DecodeAll(viewer::RfbDecoder& decoder, const uint8_t* data, size_t length, uint32_t rects)
{
    viewer::MemorySource in(data, length);
    for (uint32_t i = 0; i < rects; ++i) {
        uint8_t header[12];
        if (!in.Read(header, 12))
            return "missing header of rectangle " + std::to_string(i);
        const int x = header[0] << 8 | header[1], y = header[2] << 8 | header[3];
        const int w = header[4] << 8 | header[5], h = header[6] << 8 | header[7];
        const int32_t encoding = int32_t(uint32_t(header[8]) << 24 | uint32_t(header[9]) << 16 |
                                         uint32_t(header[10]) << 8 | header[11]);
        if (!decoder.DecodeRect(x, y, w, h, encoding, in))
            return "rectangle " + std::to_string(i) + ": " + decoder.Error();
    }
    if (in.Remaining() != 0)
        return std::to_string(in.Remaining()) + " bytes left after " + std::to_string(rects) + " rectangles";
    return "";
}

}  // namespace encodertest

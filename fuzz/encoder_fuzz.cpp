// Every encoder through the encoder manager, as a session drives it: a
// screen of some size and format, then a script of viewer format changes,
// encoder switches, screen changes and rectangles to encode. Each encoded
// rectangle goes through the test viewer's independent decoder, which must
// use exactly its bytes and reproduce the screen translated to the viewer's
// format, pixel for pixel. A refused format must leave the one in force.
//
// Input: width, height, screen format, picture seed, then operations of an
// opcode byte and its operands (missing operands read as zero). Width bytes
// from 224 on give screens of 512 to 636 pixels, whose rows hold enough
// ZRLE tiles to be split with a helper thread. Choosing encoding 7 reads
// one more byte, its quality and compression levels.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "encoding/rfbregion_x11.h"
#include "encoding/zebencodecorre.h"
#include "encoding/zebencodemgr.h"
#include "tests/support/zebencoders_testkit.h"
#include "server/zebclient.h"

using namespace encodertest;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "==fuzz== %s\n", what.c_str());
    fflush(stderr);
    abort();
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_position < m_size; }
    uint8_t Byte() { return m_position < m_size ? m_data[m_position++] : 0; }
    uint16_t Word() { return uint16_t(Byte() << 8 | Byte()); }
    uint32_t Long() { return uint32_t(Word()) << 16 | Word(); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

// The screen formats a desktop can have.
const PixelFormat ScreenFormats[] = {
    Local32,
    Local8ColourMap,
    {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0},
    {32, 24, 0, 1, 255, 255, 255, 0, 8, 16, 0, 0},
};

const int32_t Encodings[] = {rfbEncodingRaw,      rfbEncodingRRE,  rfbEncodingCoRRE,
                             rfbEncodingHextile, rfbEncodingZRLE, rfbEncodingTight};

// Encoding 7's levels from one byte: a quality level (none for 10) and a
// compression level, as the viewer would list them.
void ReadTightLevels(zebEncodeMgr& manager, int32_t encoding, uint8_t levels) {
    std::vector<int32_t> list = {encoding, -256 + levels / 11 % 10};
    if (levels % 11 < 10) list.push_back(-32 + levels % 11);
    std::vector<uint8_t> wire(list.size() * 4);
    for (size_t i = 0; i < list.size(); ++i)
        for (int b = 0; b < 4; ++b) wire[i * 4 + b] = uint8_t(uint32_t(list[i]) >> (24 - 8 * b));
    manager.ReadEncodingOptions(wire.data(), list.size());
}

// A few colours in runs and blocks, so that every encoder's solid, mono
// and palette paths are taken; a seed with the top bit set gives noise.
void Paint(Picture& picture, uint32_t seed, const Rect& area) {
    std::mt19937 random(seed);
    const uint32_t mask = picture.bytesPerPixel == 4 ? 0xFFFFFFFFu : picture.bytesPerPixel == 2 ? 0xFFFFu : 0xFFu;
    const bool noise = seed & 0x80000000u;
    uint32_t colours[6];
    for (uint32_t& colour : colours) colour = random() & mask;
    const int used = 1 + int(seed % 6);
    uint32_t colour = colours[0];
    for (int y = area.y1; y < area.y2; ++y)
        for (int x = area.x1; x < area.x2; ++x) {
            if (noise)
                colour = random() & mask;
            else if (random() % 7 == 0)
                colour = colours[random() % used];
            picture.Set(x, y, colour);
        }
}

// On a wide screen a byte's x and width are scaled to the room there is.
Rect ReadRect(Input& in, int width, int height) {
    const int x = width > 256 ? in.Byte() * (width - 1) / 255 : in.Byte() % width;
    const int y = in.Byte() % height;
    const int w = width > 256 ? 1 + in.Byte() * (width - x - 1) / 255 : 1 + in.Byte() % (width - x);
    const int h = 1 + in.Byte() % (height - y);
    return Rect(x, y, x + w, y + h);
}

void RoundTrip(zebEncodeMgr& manager, viewer::RfbDecoder& decoder, const Picture& picture, const Rect& rect) {
    manager.CopyToBackBuffer(rfb::Region(rect));
    const uint32_t rects = manager.CountRects(rect);
    const uint32_t bytes = manager.EncodeRect(rect);
    if (bytes == 0) Fail("a rectangle on the screen was not encoded");
    if (bytes > manager.ClientBufferSize()) Fail("the encoder wrote past the client buffer");
    const uint64_t jpegBefore = decoder.TightJpegPixels();
    const std::string error = DecodeAll(decoder, manager.ClientBuffer(), bytes, rects);
    if (!error.empty()) Fail("the decoder refused the output: " + error);
    // JPEG pieces are lossy: their bound is the unit tests' to check.
    if (decoder.TightJpegPixels() != jpegBefore) {
        if (!manager.Options().JpegAllowed()) Fail("JPEG for a viewer that listed no quality");
        return;
    }
    zebEncoder& encoder = *manager.Encoder();
    const std::vector<uint32_t> expected = Translated(encoder, picture, rect);
    const uint32_t mask = ColourMask(encoder.TargetFormat());
    for (int y = 0; y < rect.height(); ++y)
        for (int x = 0; x < rect.width(); ++x) {
            const uint32_t want = expected[size_t(y) * rect.width() + x];
            const uint32_t got = decoder.Pixel(rect.x1 + x, rect.y1 + y) & mask;
            if (want != got) {
                char text[160];
                snprintf(text, sizeof text, "pixel (%d,%d) decoded %x, translated %x", rect.x1 + x, rect.y1 + y,
                         got, want);
                Fail(text);
            }
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t widthByte = in.Byte();
    const int width = widthByte < 224 ? 1 + widthByte % 96 : 512 + (widthByte - 224) * 4;
    const int height = 1 + in.Byte() % 64;
    const PixelFormat screen = ScreenFormats[in.Byte() % std::size(ScreenFormats)];
    Picture picture(width, height, screen.bitsPerPixel / 8);
    Paint(picture, in.Long(), Rect(0, 0, width, height));
    PictureView view(picture, screen);

    zebEncodeMgr manager;
    manager.AttachFramebuffer(&view);
    viewer::RfbDecoder decoder;
    decoder.Resize(width, height);
    decoder.SetPixelFormat(ToViewer(manager.ClientFormat()));
    for (int operations = 0; in.More() && operations < 64; ++operations) {
        switch (in.Byte() % 5) {
        case 0: {  // SetPixelFormat, filtered as the session filters it
            uint8_t wire[16];
            for (uint8_t& byte : wire) byte = in.Byte();
            const PixelFormat before = manager.ClientFormat();
            const PixelFormat format = PixelFormat::ReadWire(wire);
            if (zebPixelFormatUsable(format) && manager.SetClientFormat(format))
                decoder.SetPixelFormat(ToViewer(format));
            else if (!(manager.ClientFormat() == before))
                Fail("a refused format was taken");
            break;
        }
        case 1: {  // SetEncodings: a known encoding, or any number; Tight with levels
            const uint8_t choice = in.Byte();
            const int32_t encoding = choice < 250 ? Encodings[choice % std::size(Encodings)] : int32_t(in.Long());
            if (encoding == rfbEncodingTight) ReadTightLevels(manager, encoding, in.Byte());
            if (!manager.SelectEncoder(encoding) && !manager.SelectEncoder(rfbEncodingRaw))
                Fail("no encoder after a switch");
            break;
        }
        case 2:  // the screen changes
            Paint(picture, in.Long(), ReadRect(in, width, height));
            break;
        case 3:  // an update request
            RoundTrip(manager, decoder, picture, ReadRect(in, width, height));
            break;
        case 4: {  // CoRRE's piece size, which may shrink after the buffer was sized
            const uint8_t pieceWidth = in.Byte(), pieceHeight = in.Byte();
            if (auto* corre = dynamic_cast<zebEncodeCoRRE*>(manager.Encoder()))
                corre->SetPieceLimit(pieceWidth, pieceHeight);
            break;
        }
        }
    }
    return 0;
}

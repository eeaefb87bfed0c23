// Round trips: every encoder x viewer format x picture goes through the test
// viewer's independent decoder, which must reproduce the translated pixels
// exactly. The client buffer is sized exactly as the manager sizes it, so
// the ASan build catches any write past it; the announced rectangle count
// must equal the rectangles found in the output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "encoding/rfbregion_x11.h"
#include "encoding/zebencodecorre.h"
#include "encoding/zebencodemgr.h"
#include "tests/support/zebencoders_testkit.h"

using namespace encodertest;

namespace {

struct EncoderCase {
    const char* name;
    int32_t encoding;
};

const EncoderCase kEncoders[] = {
    {"raw", rfbEncodingRaw}, {"rre", rfbEncodingRRE}, {"corre", rfbEncodingCoRRE},
    {"hextile", rfbEncodingHextile}, {"zrle", rfbEncodingZRLE}, {"tight", rfbEncodingTight},
};

// Raw is the base class itself; the other encodings come from zebMakeEncoder, whose plain pointer
// is owned by the returned unique_ptr. The error text is dropped.
std::unique_ptr<zebEncoder> MakeEncoder(int32_t encoding)
{
    if (encoding == rfbEncodingRaw)
        return std::make_unique<zebEncoder>();
    std::string error;
    return std::unique_ptr<zebEncoder>(zebMakeEncoder(encoding, error));
}

// One viewer connection: an encoder, its exactly sized client buffer and a
// decoder that lives as long (ZRLE's streams persist on both sides).
class Connection {
public:
    // The buffer is sized after the remote format is set, because the size can depend on it: ZRLE
    // at 203 x 133 and 4 bytes per pixel asks for 107996 * 3 / 2 + 28 = 162022 bytes. It is not
    // resized afterwards, whatever the encoder does between rectangles.
    Connection(int32_t encoding, const PixelFormat& local, const PixelFormat& remote, int width, int height)
        : m_encoder(MakeEncoder(encoding))
    {
        m_encoder->SetLocalPixelFormat(local, width, height);
        // A fatal gtest assertion cannot be used in a constructor, so the result is kept for the
        // tests to check through Ready.
        m_ready = m_encoder->SetRemotePixelFormat(remote);
        m_buffer.resize(m_encoder->BufferSizeFor(width, height));
        m_decoder.Resize(width, height);
        m_decoder.SetPixelFormat(ToViewer(remote));
    }
    bool Ready() const { return m_ready; }
    zebEncoder& Encoder() { return *m_encoder; }
    size_t BufferSize() const { return m_buffer.size(); }
    const viewer::RfbDecoder& Decoder() const { return m_decoder; }

    // Encodes rect, checks bytes, count and pixels; returns the bytes sent.
    uint32_t RoundTrip(const Picture& picture, const Rect& rect)
    {
        // Taken before encoding, as an update has to announce its rectangles ahead of their data;
        // DecodeAll is then held to this number.
        const uint32_t rects = m_encoder->CountRects(rect);
        const uint32_t bytes =
            m_encoder->EncodeRect(m_encoder->ScreenSource(picture.bytes.data()), m_buffer.data(), rect);
        EXPECT_LE(bytes, m_buffer.size());
        const std::string error = DecodeAll(m_decoder, m_buffer.data(), bytes, rects);
        EXPECT_EQ(error, "");
        // Without a complete decode the pixels below would differ as a mere consequence and bury
        // the real error.
        if (!error.empty())
            return bytes;
        // The reference is the picture translated for this encoder, not the source colours, so
        // precision lost to a smaller viewer format does not count as a mismatch.
        const std::vector<uint32_t> expected = Translated(*m_encoder, picture, rect);
        // Both loops stop at five reported pixels, since one coding error can spoil a whole
        // rectangle.
        int mismatches = 0;
        for (int y = 0; y < rect.height() && mismatches < 5; ++y)
            for (int x = 0; x < rect.width() && mismatches < 5; ++x) {
                // The expected pixels are packed from the rectangle's own corner, while the
                // decoder is addressed in screen coordinates. In Rect(5, 7, 15, 9), x = 2 and y =
                // 1 compare expected[12] with decoder pixel (7, 8).
                const uint32_t want = expected[size_t(y) * rect.width() + x];
                // ZRLE can leave out the unused byte of a 32-bit pixel, so the decoded value is
                // reduced to its colour bits before comparing.
                const uint32_t got = m_decoder.Pixel(rect.x1 + x, rect.y1 + y) & ColourMask(m_encoder->TargetFormat());
                if (want != got) {
                    ++mismatches;
                    ADD_FAILURE() << "pixel (" << rect.x1 + x << "," << rect.y1 + y << ") decoded " << std::hex
                                  << got << ", translated " << want;
                }
            }
        return bytes;
    }

private:
    std::unique_ptr<zebEncoder> m_encoder;
    std::vector<uint8_t> m_buffer;
    viewer::RfbDecoder m_decoder;
    bool m_ready = false;
};

struct PictureCase {
    const char* name;
    Picture picture;
};

// A ZRLE palette has at most 127 entries; the cases with 127 and 128 colours lie on either side of
// that limit.
std::vector<PictureCase> Pictures(int w, int h)
{
    return {
        {"noise", Noise(w, h, 1)},         {"gradient", Gradient(w, h)},
        {"text", Text(w, h, 2)},           {"desktop", Desktop(w, h, 3)},
        {"photo", Photo(w, h, 4)},         {"checkerboard", Checkerboard(w, h, 0x000000, 0xFFFFFF)},
        {"colours127", ManyColours(w, h, 127)}, {"colours128", ManyColours(w, h, 128)},
        {"colours5", ManyColours(w, h, 5)},
    };
}

// Odd sizes so that 16- and 64-pixel tiles and CoRRE pieces have ragged edges.
constexpr int kWidth = 203, kHeight = 133;
// Besides the whole screen these cover a start off the tile grid, the 3 x 3 bottom right corner
// and a single pixel. The whole screen comes again at the end, so that it is also coded with the
// state the smaller rectangles left behind.
const Rect kRects[] = {
    Rect(0, 0, kWidth, kHeight), Rect(5, 7, 15, 9), Rect(17, 3, 130, 100), Rect(200, 130, 203, 133),
    Rect(64, 64, 65, 65), Rect(0, 0, kWidth, kHeight),
};

}  // namespace

TEST(EncoderRoundTrip, EveryEncoderFormatAndPicture)
{
    const std::vector<PictureCase> pictures = Pictures(kWidth, kHeight);
    for (const EncoderCase& encoder : kEncoders)
        for (const ViewerFormat& format : ViewerFormats()) {
            // One connection serves all 9 pictures with 6 rectangles each, so a ZRLE stream has to
            // stay in step over 54 rectangles.
            Connection connection(encoder.encoding, Local32, format.format, kWidth, kHeight);
            ASSERT_TRUE(connection.Ready()) << format.name;
            for (const PictureCase& picture : pictures)
                for (const Rect& rect : kRects) {
                    SCOPED_TRACE(std::string(encoder.name) + " " + format.name + " " + picture.name + " rect " +
                                 std::to_string(rect.x1) + "," + std::to_string(rect.y1) + " " +
                                 std::to_string(rect.width()) + "x" + std::to_string(rect.height()));
                    connection.RoundTrip(picture.picture, rect);
                    // RoundTrip reports without ending the test. Going on would be misleading,
                    // because a decoder that has lost a persistent stream fails on everything
                    // after it.
                    if (::testing::Test::HasFailure())
                        return;
                }
        }
}

// A colour-map desktop and a colour-map viewer: indices pass through.
TEST(EncoderRoundTrip, ColourMapDesktop)
{
    const PixelFormat viewerFormat = Local8ColourMap;
    const Picture pictures[] = {Noise(kWidth, kHeight, 9, 1), Noise(40, 40, 3, 1)};
    for (const EncoderCase& encoder : kEncoders) {
        Connection connection(encoder.encoding, Local8ColourMap, viewerFormat, kWidth, kHeight);
        ASSERT_TRUE(connection.Ready());
        Picture blocks(kWidth, kHeight, 1);
        // Blocks of 10 x 7 pixels with the indices 0, 60, 120 and 180: at (35, 15) the sum 3 + 2
        // is 5, which modulo 4 is 1 and gives 60. The large areas suit subrectangles and palettes,
        // unlike the noise.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                blocks.Set(x, y, uint32_t((x / 10 + y / 7) % 4 * 60));
        SCOPED_TRACE(encoder.name);
        connection.RoundTrip(pictures[0], kRects[0]);
        connection.RoundTrip(blocks, kRects[2]);
        connection.RoundTrip(blocks, kRects[0]);
    }
}

namespace {

// Tiles whose subrectangle data just fits the raw size, with a background
// that changes from tile to tile so each tile specifies it again: every tile
// is one or two bytes larger than its raw form.
Picture HextileWorstCase(int w, int h, int bytesPerPixel)
{
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF};
    // A coloured subrectangle takes its pixel and two bytes of geometry. At 4 bytes per pixel this
    // gives 1023 / 6 = 170 of them, or 1020 bytes against 1024 raw ones.
    const int subrects = (256 * bytesPerPixel - 1) / (bytesPerPixel + 2);
    Picture picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Tiles are numbered in sending order, so consecutive ones differ in parity, and thus
            // in background, even from the end of one row to the start of the next.
            const int tile = (y / 16) * ((w + 15) / 16) + x / 16;
            const int index = (y % 16) * 16 + x % 16;
            const int first = 256 - subrects;
            // The last subrects pixels of the tile cycle through three colours. Horizontal
            // neighbours differ, and so do vertical ones, as 16 modulo 3 is 1; no two pixels can
            // therefore merge into a larger subrectangle.
            picture.Set(x, y, index < first ? (tile % 2 ? 0xFFFFFF : 0x000000) : colours[(index - first) % 3]);
        }
    return picture;
}

// Two colours per tile: a checkerboard with one pixel missing, so the tile
// is mono with 127 one-pixel subrectangles.
Picture HextileMonoWorstCase(int w, int h)
{
    Picture picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int tile = (y / 16) + (x / 16);
            const uint32_t background = tile % 2 ? 0xFFFFFF : 0x000000;
            const uint32_t foreground = tile % 2 ? 0x0000FF : 0xFF0000;
            // Odd sums mark 128 of a tile's 256 pixels, and leaving out the top right one makes
            // 127. A mono subrectangle takes two bytes, so at 8 bits per pixel these need 254
            // bytes, just under the 256 raw ones.
            const bool dot = (x + y) % 2 == 1 && !(x % 16 == 15 && y % 16 == 0);
            picture.Set(x, y, dot ? foreground : background);
        }
    return picture;
}

}  // namespace

TEST(EncoderRoundTrip, HextileWorstCasesStayInsideTheClientBuffer)
{
    constexpr int w = 320, h = 240;
    for (const ViewerFormat& format : ViewerFormats()) {
        SCOPED_TRACE(format.name);
        // The worst case is built for the viewer's pixel size, although the picture itself is in
        // the 32-bit local format, because the fit is decided on translated pixels.
        const Picture pictures[] = {HextileWorstCase(w, h, format.format.bitsPerPixel / 8),
                                    HextileMonoWorstCase(w, h), Noise(w, h, 5),
                                    Checkerboard(w, h, 0x000000, 0xFFFFFF)};
        for (const Picture& picture : pictures) {
            Connection connection(rfbEncodingHextile, Local32, format.format, w, h);
            connection.RoundTrip(picture, Rect(0, 0, w, h));
        }
    }
}

// The piece limits can shrink to 8 x 8 after the client buffer was sized.
TEST(EncoderRoundTrip, CoRREWithSmallestPiecesStaysInsideTheClientBuffer)
{
    constexpr int w = 320, h = 240;
    for (const ViewerFormat& format : ViewerFormats()) {
        SCOPED_TRACE(format.name);
        const Picture pictures[] = {Noise(w, h, 6), Text(w, h, 7), Checkerboard(w, h, 0x000000, 0xFFFFFF),
                                    HextileWorstCase(w, h, format.format.bitsPerPixel / 8)};
        for (const Picture& picture : pictures) {
            Connection connection(rfbEncodingCoRRE, Local32, format.format, w, h);
            // Connection has already sized its buffer here. At 8 x 8 the screen is cut into 40 *
            // 30 = 1200 pieces instead of the 14 * 10 = 140 of the initial 24 x 24, each with its
            // own 12-byte header. The cast is unchecked and relies on the encoding chosen above.
            static_cast<zebEncodeCoRRE&>(connection.Encoder()).SetPieceLimit(8, 8);
            connection.RoundTrip(picture, Rect(0, 0, w, h));
        }
    }
}

TEST(EncoderRoundTrip, ZrleStreamContinuesAcrossManyRectangles)
{
    constexpr int w = 256, h = 192;
    Connection connection(rfbEncodingZRLE, Local32, ViewerFormats()[4].format, w, h);
    const Picture desktop = Desktop(w, h, 11), noise = Noise(w, h, 12);
    for (int i = 0; i < 20; ++i) {
        // Every third picture is noise, so poorly and well compressible data alternate within one
        // stream.
        const Picture& picture = i % 3 ? desktop : noise;
        connection.RoundTrip(picture, Rect(i * 7 % w / 2, i * 5 % h / 2, w - i, h - i * 2));
    }
}


// Through the manager, as a session uses it: switching away from ZRLE and
// back keeps one zlib stream, which one viewer-side decoder follows.
TEST(EncoderRoundTrip, ManagerKeepsTheZrleStreamAcrossSwitches)
{
    constexpr int w = 150, h = 100;
    const Picture pictures[] = {Desktop(w, h, 21), Text(w, h, 22), Photo(w, h, 23)};
    Picture screen = pictures[0];
    PictureView view(screen);
    // Declared after the view it is attached to, and so destroyed before it.
    zebEncodeMgr manager;
    const PixelFormat remote = ViewerFormats()[3].format;
    manager.AttachFramebuffer(&view);
    ASSERT_TRUE(manager.SetClientFormat(remote));
    viewer::RfbDecoder decoder;
    decoder.Resize(w, h);
    decoder.SetPixelFormat(ToViewer(remote));
    // ZRLE returns once after two other encoders and once after a single one.
    const int32_t sequence[] = {rfbEncodingZRLE, rfbEncodingHextile, rfbEncodingCoRRE, rfbEncodingZRLE,
                                rfbEncodingRRE, rfbEncodingZRLE};
    zebEncoder* zrle = nullptr;
    for (size_t i = 0; i < std::size(sequence); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(manager.SelectEncoder(sequence[i]));
        if (sequence[i] == rfbEncodingZRLE) {
            if (zrle) {
                // The zlib stream lives in the encoder object. A new object would start a new
                // stream, which the one decoder could not follow.
                EXPECT_EQ(manager.Encoder(), zrle);
            }
            zrle = manager.Encoder();
        }
        // The view refers to screen, so this changes the framebuffer the manager sees; the whole
        // area is then passed to CopyToBackBuffer before anything is counted or encoded.
        screen = pictures[i % 3];
        rfb::Region region(Rect(0, 0, w, h));
        manager.CopyToBackBuffer(region);
        const Rect rect(i * 3, i * 2, w - i, h);
        // Counted up front and sent band by band, as an update is.
        const uint32_t count = manager.CountRects(rect);
        std::vector<uint8_t> sent;
        for (const Rect& piece : manager.Pieces(rect)) {
            const uint32_t bytes = manager.EncodeRect(piece);
            // A length of 0 is how an encoder such as ZRLE reports failure.
            ASSERT_GT(bytes, 0u);
            ASSERT_LE(bytes, manager.ClientBufferSize());
            // Each piece's bytes are collected before the next EncodeRect call, and the decoder
            // gets them as one run to match the count taken for the whole rectangle.
            sent.insert(sent.end(), manager.ClientBuffer(), manager.ClientBuffer() + bytes);
        }
        ASSERT_EQ(DecodeAll(decoder, sent.data(), uint32_t(sent.size()), count), "");
        const std::vector<uint32_t> expected = Translated(*manager.Encoder(), screen, rect);
        for (int y = 0; y < rect.height(); ++y)
            for (int x = 0; x < rect.width(); ++x)
                ASSERT_EQ(decoder.Pixel(rect.x1 + x, rect.y1 + y), expected[size_t(y) * rect.width() + x])
                    << x << "," << y;
    }
}

// Real screens rather than synthetic pictures: three 256 x 144 crops of
// tools/make_corpus.sh frames (xterm text, twm windows, an anti-aliased
// clock) kept in encoding/testdata, zlib-compressed BGRX rows.
Picture FixtureFrame(const char* name, int w, int h)
{
    Picture picture(w, h);
    const std::string path = std::string(QUIRN_ENCODING_TESTDATA) + "/" + name + ".bgrx.z";
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return Picture(0, 0);
    std::vector<uint8_t> packed(1 << 20);
    // Cut down to what was read. A file above 1 MiB would be truncated and then fail to
    // decompress.
    packed.resize(std::fread(packed.data(), 1, packed.size(), file));
    std::fclose(file);
    const uLongf wanted = uLongf(w) * h * 4;
    uLongf size = wanted;
    // uncompress takes the room in size and leaves the produced length there. Longer data fails by
    // itself, but shorter data still returns Z_OK, hence the second test.
    if (uncompress(picture.bytes.data(), &size, packed.data(), uLong(packed.size())) != Z_OK || size != wanted)
        return Picture(0, 0);
    return picture;
}

void RoundTripFrame(const std::string& name, const Picture& picture, int w, int h, const std::vector<Rect>& rects)
{
    for (const EncoderCase& encoder : kEncoders)
        for (const ViewerFormat& format : ViewerFormats()) {
            Connection connection(encoder.encoding, Local32, format.format, w, h);
            for (const Rect& rect : rects) {
                SCOPED_TRACE(name + " " + encoder.name + " " + format.name);
                connection.RoundTrip(picture, rect);
                // This leaves only the helper, so its callers check HasFailure again before the
                // next frame.
                if (::testing::Test::HasFailure())
                    return;
            }
        }
}

// The full benchmark corpus (tools/make_corpus.sh) where it has been made:
// whole 1920 x 1080 frames and a photograph. Asking for a corpus through
// QUIRN_CORPUS_DIR that is not there is a failure; without it the build's
// corpus folder is used when present.
void RoundTripCorpus()
{
    // The script writes next to the build's bin/ folder by default.
    const char* folder = std::getenv("QUIRN_CORPUS_DIR");
    const char* binaries = std::getenv("QUIRN_BIN_DIR");
    const std::string base = folder ? folder : std::string(binaries ? binaries : "build/bin") + "/../corpus";
    constexpr int w = 1920, h = 1080;
    const std::vector<Rect> rects = {Rect(0, 0, 640, 360), Rect(1280, 720, 1920, 1080), Rect(611, 397, 1003, 561)};
    int found = 0;
    for (const char* name : {"terminal", "desktop", "photo", "gradient", "noise"}) {
        Picture picture(w, h);
        FILE* file = std::fopen((base + "/" + name + ".bgrx").c_str(), "rb");
        if (!file)
            continue;
        const size_t size = std::fread(picture.bytes.data(), 1, size_t(w) * h * 4, file);
        std::fclose(file);
        ASSERT_EQ(size, size_t(w) * h * 4) << name;
        ++found;
        RoundTripFrame(name, picture, w, h, rects);
        if (::testing::Test::HasFailure())
            return;
    }
    if (folder) {
        EXPECT_GT(found, 0) << "no corpus in " << base << " (tools/make_corpus.sh makes one)";
    }
}

TEST(EncoderRoundTrip, RealFrames)
{
    constexpr int w = 256, h = 144;
    for (const char* name : {"terminal", "windows", "clock"}) {
        const Picture picture = FixtureFrame(name, w, h);
        ASSERT_EQ(picture.width, w) << name << " is missing or damaged in " << QUIRN_ENCODING_TESTDATA;
        RoundTripFrame(name, picture, w, h, {Rect(0, 0, w, h), Rect(13, 7, 200, 101), Rect(250, 140, 256, 144)});
        if (::testing::Test::HasFailure())
            return;
    }
    RoundTripCorpus();
}

// Encoding 7 (Tight) through the test viewer's independent decoder: which
// form each kind of picture is sent in, exact pixels for the lossless
// forms, JPEG within a bound for each quality, the streams' reset bits,
// the width limit and the level pseudo-encodings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoding/rfbbytes.h"
#include "encoding/rfbregion_x11.h"
#include "encoding/zebencodemgr.h"
#include "encoding/zebencodetight.h"
#include "tests/support/logcapture.h"
#include "tests/support/zebencoders_testkit.h"

using namespace encodertest;

namespace {

const PixelFormat Rgb888 = ViewerFormats()[4].format;
const PixelFormat Rgb565 = ViewerFormats()[2].format;
const PixelFormat Bgr233 = ViewerFormats()[0].format;
const PixelFormat ColourMap8 = ViewerFormats()[1].format;

// A SetEncodings list as the wire carries it.
std::vector<uint8_t> Wire(const std::vector<int32_t>& encodings)
{
    std::vector<uint8_t> list(encodings.size() * 4);
    for (size_t i = 0; i < encodings.size(); ++i)
        rfbbytes::Put32(&list[i * 4], uint32_t(encodings[i]));
    return list;
}

zebEncodingOptions Options(const std::vector<int32_t>& encodings)
{
    ZEBLogLimit log;
    const std::vector<uint8_t> list = Wire(encodings);
    return zebEncodingOptions::Parse(list.data(), encodings.size(), log);
}

// One viewer: a Tight encoder and a decoder that keeps its streams.
class TightViewer {
public:
    TightViewer(const PixelFormat& remote, int width, int height, const std::vector<int32_t>& encodings = {7})
    {
        m_decoder.Resize(width, height);
        m_decoder.SetPixelFormat(ToViewer(remote));
        Restart(remote, width, height, encodings);
    }
    // A new encoder for the same viewer, as when it sends SetEncodings again.
    void Restart(const PixelFormat& remote, int width, int height, const std::vector<int32_t>& encodings)
    {
        m_encoder = std::make_unique<zebEncodeTight>();
        m_encoder->SetOptions(Options(encodings));
        m_encoder->SetLocalPixelFormat(Local32, width, height);
        EXPECT_TRUE(m_encoder->SetRemotePixelFormat(remote));
    }
    zebEncodeTight& Encoder() { return *m_encoder; }
    const viewer::RfbDecoder& Decoder() const { return m_decoder; }
    const std::vector<uint8_t>& Sent() const { return m_sent; }

    // Encodes and decodes rect; "" or what went wrong.
    std::string Send(const Picture& picture, const Rect& rect)
    {
        m_sent.assign(m_encoder->BufferSizeFor(rect.width(), rect.height()), 0);
        const uint32_t bytes = m_encoder->Encode(m_encoder->ScreenSource(picture.bytes.data()), m_sent.data(),
                                                 uint32_t(m_sent.size()), rect);
        if (bytes == 0)
            return "nothing encoded";
        m_sent.resize(bytes);
        return DecodeAll(m_decoder, m_sent.data(), bytes, m_encoder->CountRects(rect));
    }
    // Pixels of rect that differ from the translated picture.
    int Mismatches(const Picture& picture, const Rect& rect)
    {
        const std::vector<uint32_t> expected = Translated(*m_encoder, picture, rect);
        const uint32_t mask = ColourMask(m_encoder->TargetFormat());
        int wrong = 0;
        for (int y = 0; y < rect.height(); ++y)
            for (int x = 0; x < rect.width(); ++x)
                wrong += (m_decoder.Pixel(rect.x1 + x, rect.y1 + y) & mask) != expected[size_t(y) * rect.width() + x];
        return wrong;
    }
    // Mean and largest difference of a colour channel from the picture.
    void ChannelError(const Picture& picture, const Rect& rect, double& mean, int& largest) const
    {
        uint64_t sum = 0;
        largest = 0;
        for (int y = rect.y1; y < rect.y2; ++y)
            for (int x = rect.x1; x < rect.x2; ++x) {
                const uint32_t want = picture.Get(x, y), got = m_decoder.Rgb(x, y);
                for (int shift = 0; shift < 24; shift += 8) {
                    const int error = std::abs(int((want >> shift) & 255) - int((got >> shift) & 255));
                    sum += uint64_t(error);
                    largest = std::max(largest, error);
                }
            }
        mean = double(sum) / (3.0 * rect.area());
    }

private:
    std::unique_ptr<zebEncodeTight> m_encoder;
    viewer::RfbDecoder m_decoder;
    std::vector<uint8_t> m_sent;
};

// A photograph with a column of text at its right.
Picture PhotoBesideText(int w, int h)
{
    Picture picture = Photo(w, h, 4);
    const Picture text = Text(w / 4, h, 5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w / 4; ++x)
            picture.Set(w - w / 4 + x, y, text.Get(x, y));
    return picture;
}

Picture Solid(int w, int h)
{
    Picture picture(w, h);
    picture.FillRect(0, 0, w, h, 0x336699);
    return picture;
}

enum Form { Fill, Bitmap, Palette, Copy, GradientForm, Jpeg };

uint64_t Count(const zebEncodeTight::Choices& chosen, Form form)
{
    const uint64_t counts[] = {chosen.fill, chosen.bitmap, chosen.palette, chosen.copy, chosen.gradient, chosen.jpeg};
    return counts[form];
}

constexpr int kWidth = 203, kHeight = 133;

}  // namespace

// The real frames of encoding/testdata, read by the round-trip tests.
Picture FixtureFrame(const char* name, int w, int h);

TEST(TightEncoder, EachPictureGoesInTheFormThatSuitsIt)
{
    struct Case {
        const char* name;
        Picture picture;
        PixelFormat format;
        std::vector<int32_t> encodings;
        Form form;
    };
    const std::vector<int32_t> lossless = {7}, quality5 = {7, -27};
    const Case cases[] = {
        {"solid", Solid(kWidth, kHeight), Rgb888, quality5, Fill},
        {"two colours", Checkerboard(kWidth, kHeight, 0x000000, 0xFFFFFF), Rgb888, quality5, Bitmap},
        {"five colours", ManyColours(kWidth, kHeight, 5), Rgb565, quality5, Palette},
        {"noise", Noise(kWidth, kHeight, 1), Rgb888, lossless, Copy},
        {"gradient", Gradient(kWidth, kHeight), Rgb888, lossless, GradientForm},
        {"photo without a quality", Photo(kWidth, kHeight, 4), Rgb565, lossless, GradientForm},
        {"photo", Photo(kWidth, kHeight, 4), Rgb888, quality5, Jpeg},
        {"photo at 16 bits", Photo(kWidth, kHeight, 4), Rgb565, quality5, Jpeg},
        {"text", Text(kWidth, kHeight, 2), Rgb888, quality5, Palette},
        {"photo beside text", PhotoBesideText(kWidth, kHeight), Rgb888, quality5, GradientForm},
        {"photo, 8-bit true colour", Photo(kWidth, kHeight, 4), Bgr233, quality5, Copy},
        {"photo, colour map", Photo(kWidth, kHeight, 4), ColourMap8, quality5, Copy},
        {"fine quality alone", Photo(kWidth, kHeight, 4), Rgb888, {7, -450}, GradientForm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TightViewer viewer(c.format, kWidth, kHeight, c.encodings);
        const Rect whole(0, 0, kWidth, kHeight);
        ASSERT_EQ(viewer.Send(c.picture, whole), "");
        EXPECT_EQ(Count(viewer.Encoder().Chosen(), c.form), 1u);
        if (c.form != Jpeg) {
            EXPECT_EQ(viewer.Encoder().Chosen().jpeg, 0u);
            EXPECT_EQ(viewer.Mismatches(c.picture, whole), 0);
        }
    }
}

// Desktops mix flat areas, text and title-bar gradients: with JPEG allowed
// none of it may be sent lossy.
TEST(TightEncoder, DesktopsStayExactWithJpegAllowed)
{
    for (const char* name : {"terminal", "windows"}) {
        SCOPED_TRACE(name);
        const Picture picture = FixtureFrame(name, 256, 144);
        ASSERT_EQ(picture.width, 256);
        TightViewer viewer(Rgb888, 256, 144, {7, -23});
        const Rect whole(0, 0, 256, 144);
        ASSERT_EQ(viewer.Send(picture, whole), "");
        EXPECT_EQ(viewer.Encoder().Chosen().jpeg, 0u);
        EXPECT_EQ(viewer.Mismatches(picture, whole), 0);
    }
    const Picture desktop = Desktop(kWidth, kHeight, 3);
    TightViewer viewer(Rgb888, kWidth, kHeight, {7, -23});
    ASSERT_EQ(viewer.Send(desktop, Rect(0, 0, kWidth, kHeight)), "");
    EXPECT_EQ(viewer.Encoder().Chosen().jpeg, 0u);
}

// The mean error of a colour channel (0-255) a photograph may show at each
// quality level, measured on a picture with grain of +-4 levels (most of
// the error at the top levels); the lowest levels are for slow links and
// look like it.
TEST(TightEncoder, JpegStaysWithinTheBoundOfItsQuality)
{
    constexpr double MeanBound[10] = {6.0, 4.5, 3.6, 3.5, 3.3, 3.2, 3.0, 2.9, 2.8, 2.7};
    constexpr int w = 256, h = 160;
    const Picture photo = Photo(w, h, 8);
    const Rect whole(0, 0, w, h);
    for (const PixelFormat& format : {Rgb888, Rgb565}) {
        // 16-bit pixels alone are up to 4 levels off in red and blue.
        const double quantisation = format.bitsPerPixel == 16 ? 2.0 : 0.0;
        for (int level = 0; level <= 9; ++level) {
            SCOPED_TRACE("bpp " + std::to_string(format.bitsPerPixel) + " level " + std::to_string(level));
            TightViewer viewer(format, w, h, {7, -32 + level});
            ASSERT_EQ(viewer.Send(photo, whole), "");
            EXPECT_EQ(viewer.Decoder().TightJpegPixels(), uint64_t(w) * h);
            double mean;
            int largest;
            viewer.ChannelError(photo, whole, mean, largest);
            EXPECT_LE(mean, MeanBound[level] + quantisation);
            EXPECT_LE(largest, 96);
        }
    }
}

TEST(TightEncoder, FineQualityAndSubsamplingRefineJpeg)
{
    constexpr int w = 256, h = 160;
    const Picture photo = Photo(w, h, 9);
    const Rect whole(0, 0, w, h);
    struct Case {
        std::vector<int32_t> encodings;
        int quality;
        double meanBound;
    };
    const Case cases[] = {
        {{7, -32, -412}, 100, 2.2},  // fine quality 100 overrides level 0
        {{7, -23, -512}, 1, 16.0},   // and fine quality 0 level 9
        {{7, -27, -768}, 65, 3.3},   // each subsampling value decodes
        {{7, -27, -767}, 65, 3.3},  {{7, -27, -766}, 65, 3.3},
        {{7, -27, -764}, 65, 3.3},  {{7, -27, -763}, 65, 3.3},
    };
    size_t smallest = SIZE_MAX, largest = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.encodings[2]));
        TightViewer viewer(Rgb888, w, h, c.encodings);
        EXPECT_EQ(viewer.Encoder().JpegQuality(), c.quality);
        ASSERT_EQ(viewer.Send(photo, whole), "");
        EXPECT_EQ(viewer.Encoder().Chosen().jpeg, 1u);
        double mean;
        int most;
        viewer.ChannelError(photo, whole, mean, most);
        EXPECT_LE(mean, c.meanBound);
        smallest = std::min(smallest, viewer.Sent().size());
        largest = std::max(largest, viewer.Sent().size());
    }
    EXPECT_LT(smallest * 4, largest) << "fine quality 0 and 100 should differ widely in size";

    // Grey: every pixel decodes with equal channels.
    TightViewer grey(Rgb888, w, h, {7, -27, -765});
    ASSERT_EQ(grey.Send(photo, whole), "");
    const uint32_t pixel = grey.Decoder().Rgb(100, 100);
    EXPECT_EQ(pixel >> 16, pixel & 0xFF);
    EXPECT_EQ(pixel >> 16, (pixel >> 8) & 0xFF);
}

// Each stream's first use by an encoder carries its reset bit and later
// ones do not; a second encoder for the same viewer resets each stream
// again, which the decoder must honour to inflate what follows. At the
// default level the copy and gradient streams come from our deflater, at
// levels 1 and 9 from zlib: the decoder inflates both with zlib's inflate.
TEST(TightEncoder, EachStreamIsResetOnItsFirstUse)
{
    const Rect whole(0, 0, kWidth, kHeight);
    const Picture pictures[] = {Noise(kWidth, kHeight, 3), Checkerboard(kWidth, kHeight, 0x000000, 0xFFFFFF),
                                ManyColours(kWidth, kHeight, 7), Gradient(kWidth, kHeight)};
    for (const std::vector<int32_t>& encodings :
         {std::vector<int32_t>{7}, std::vector<int32_t>{7, -255}, std::vector<int32_t>{7, -247}}) {
        TightViewer viewer(Rgb888, kWidth, kHeight, encodings);
        for (int encoder = 0; encoder < 2; ++encoder) {
            for (int round = 0; round < 2; ++round)
                for (int stream = 0; stream < 4; ++stream) {
                    SCOPED_TRACE("level " + std::to_string(encodings.size() > 1 ? encodings[1] + 256 : -1) +
                                 " encoder " + std::to_string(encoder) + " round " + std::to_string(round) +
                                 " stream " + std::to_string(stream));
                    ASSERT_EQ(viewer.Send(pictures[stream], whole), "");
                    const uint8_t control = viewer.Sent()[rfbRectHeaderSize];
                    EXPECT_EQ((control >> 4) & 3, stream);
                    EXPECT_EQ(control & 0x0F, round == 0 ? 1 << stream : 0);
                    EXPECT_EQ(viewer.Mismatches(pictures[stream], whole), 0);
                }
            viewer.Restart(Rgb888, kWidth, kHeight, encodings);
        }
    }
}

// Pieces are at most 2048 pixels wide (the decoder refuses wider ones) and
// the count announced is the count sent.
TEST(TightEncoder, WideRectanglesAreCutIntoPieces)
{
    constexpr int w = 4100, h = 40;
    const Picture pictures[] = {Photo(w, h, 5), Text(w, h, 6)};
    for (const Picture& picture : pictures) {
        TightViewer viewer(Rgb565, w, h);
        ASSERT_EQ(viewer.Send(picture, Rect(0, 0, w, h)), "");
        // 2048 + 2048 + 4 across, 32 rows of 2048 at most.
        EXPECT_EQ(viewer.Encoder().CountRects(Rect(0, 0, w, h)), 6u);
        EXPECT_EQ(viewer.Mismatches(picture, Rect(0, 0, w, h)), 0);
    }
}

// Through the manager, as a session drives it: the options of the last
// SetEncodings reach each new encoder, and the bands of a full screen
// decode, JPEG where the screen is a photograph.
TEST(TightEncoder, ManagerHandsTheViewerLevelsToTheEncoder)
{
    constexpr int w = 640, h = 200;
    Picture screen = Photo(w, h, 12);
    screen.FillRect(0, 0, w, zebEncodeMgr::BandRows, 0xFFFFFF);
    PictureView view(screen);
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&view);
    ASSERT_TRUE(manager.SetClientFormat(Rgb888));
    // Quality listed, not listed, and listed with the second band to be
    // sent exactly (as the lossless pass asks).
    for (const int round : {0, 1, 2}) {
        const bool jpeg = round != 1;
        SCOPED_TRACE(round);
        const Rect exactBand(0, 64, w, 128);
        manager.SetLosslessArea(round == 2 ? rfb::Region(exactBand) : rfb::Region());
        const std::vector<uint8_t> list = Wire(jpeg ? std::vector<int32_t>{7, 16, -24, -250}
                                                    : std::vector<int32_t>{7, 16});
        manager.ReadEncodingOptions(list.data(), list.size() / 4);
        ASSERT_TRUE(manager.SelectEncoder(rfbEncodingTight));
        auto& encoder = static_cast<zebEncodeTight&>(*manager.Encoder());
        EXPECT_EQ(encoder.JpegQuality(), jpeg ? 90 : 0);
        viewer::RfbDecoder decoder;
        decoder.Resize(w, h);
        decoder.SetPixelFormat(ToViewer(Rgb888));
        const Rect rect(0, 0, w, h);
        manager.CopyToBackBuffer(rfb::Region(rect));
        const uint32_t count = manager.CountRects(rect);
        std::vector<uint8_t> sent;
        for (const Rect& piece : manager.Pieces(rect)) {
            const uint32_t bytes = manager.EncodeRect(piece);
            ASSERT_GT(bytes, 0u);
            sent.insert(sent.end(), manager.ClientBuffer(), manager.ClientBuffer() + bytes);
        }
        manager.EndUpdate();
        ASSERT_EQ(DecodeAll(decoder, sent.data(), sent.size(), count), "");
        const uint64_t jpegRows = round == 0 ? h - 64 : round == 2 ? h - 128 : 0;
        EXPECT_EQ(decoder.TightJpegPixels(), uint64_t(w) * jpegRows);
        rfb::Region lossy = manager.TakeLossyArea();
        EXPECT_TRUE(lossy.intersect(rfb::Region(exactBand)).is_empty() || round == 0);
        // The white band is a fill whatever the quality.
        EXPECT_EQ(encoder.Chosen().fill, encoder.CountRects(Rect(0, 0, w, zebEncodeMgr::BandRows)));
        EXPECT_EQ(decoder.Rgb(5, 5), 0xFFFFFFu);
    }
    // The link's limit takes the place of a higher level, fine quality
    // included, and of the level of each new encoder; lifted, the viewer's
    // own comes back.
    const std::vector<uint8_t> fine = Wire({7, -24, -420});
    manager.ReadEncodingOptions(fine.data(), fine.size() / 4);
    ASSERT_TRUE(manager.SelectEncoder(rfbEncodingTight));
    EXPECT_EQ(static_cast<zebEncodeTight&>(*manager.Encoder()).JpegQuality(), 92);
    manager.LimitQuality(3);
    EXPECT_EQ(static_cast<zebEncodeTight&>(*manager.Encoder()).JpegQuality(), 45);
    ASSERT_TRUE(manager.SelectEncoder(rfbEncodingTight));
    EXPECT_EQ(static_cast<zebEncodeTight&>(*manager.Encoder()).JpegQuality(), 45);
    manager.LimitQuality(10);
    EXPECT_EQ(static_cast<zebEncodeTight&>(*manager.Encoder()).JpegQuality(), 92);
}

// The lossless pass: while it is on a photograph goes exactly, and only the
// pieces sent as JPEG are reported lossy, each once.
TEST(TightEncoder, LosslessOnlyAndTheLossyPieces)
{
    constexpr int w = 600, h = 64;
    Picture picture = Photo(w, h, 13);
    picture.FillRect(512, 0, w - 512, h, 0x808080);
    TightViewer viewer(Rgb888, w, h, {7, -27});
    const Rect whole(0, 0, w, h);
    std::vector<Rect> lossy;
    viewer.Encoder().SetLosslessOnly(true);
    ASSERT_EQ(viewer.Send(picture, whole), "");
    EXPECT_EQ(viewer.Mismatches(picture, whole), 0);
    viewer.Encoder().TakeLossyRects(lossy);
    EXPECT_TRUE(lossy.empty());
    viewer.Encoder().SetLosslessOnly(false);
    ASSERT_EQ(viewer.Send(picture, whole), "");
    viewer.Encoder().TakeLossyRects(lossy);
    ASSERT_EQ(lossy.size(), 1u);
    EXPECT_EQ(lossy[0], Rect(0, 0, 512, h));
    lossy.clear();
    viewer.Encoder().TakeLossyRects(lossy);
    EXPECT_TRUE(lossy.empty());
}

TEST(TightOptions, LevelsAndOddListsAreReadSensibly)
{
    struct Case {
        const char* name;
        std::vector<int32_t> encodings;
        int compress, quality, fine, subsampling;
        const char* logged;  // nullptr: nothing
    };
    const Case cases[] = {
        {"none listed", {16, 5, 1, -239, -224}, -1, -1, -1, -1, nullptr},
        {"all levels", {7, 16, -253, -27, -432, -766}, 3, 5, 80, 2, nullptr},
        {"levels without encoding 7", {16, -28, -250}, 6, 4, -1, -1, "listed without encoding 7"},
        {"only quality pseudo-encodings", {-32, -256}, 0, 0, -1, -1, "listed without encoding 7"},
        {"two quality levels", {7, -30, -25}, -1, 2, -1, -1, "the first one counts"},
        {"fine quality above 100", {7, -27, -411}, -1, 5, -1, -1, "beyond the quality and subsampling ranges"},
        {"subsampling beyond 16X", {7, -27, -762}, -1, 5, -1, -1, "beyond the quality and subsampling ranges"},
        {"fine quality without a level", {7, -450}, -1, -1, 62, -1, "without a quality level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(8);
        const zebEncodingOptions options = Options(c.encodings);
        EXPECT_EQ(options.compressLevel, c.compress);
        EXPECT_EQ(options.qualityLevel, c.quality);
        EXPECT_EQ(options.fineQuality, c.fine);
        EXPECT_EQ(options.subsampling, c.subsampling);
        if (c.logged)
            EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
        else
            EXPECT_EQ(log.Text(), "");
    }
}

// A colour-map viewer that asks for JPEG gets lossless pieces and one line
// saying why, however many photographs it is sent.
TEST(TightOptions, ColourMapViewerAskingForJpegIsToldOnce)
{
    LogCapture log(8);
    TightViewer viewer(ColourMap8, kWidth, kHeight, {7, -23});
    const Picture photo = Photo(kWidth, kHeight, 2);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(viewer.Send(photo, Rect(0, 0, kWidth, kHeight)), "");
    EXPECT_EQ(viewer.Mismatches(photo, Rect(0, 0, kWidth, kHeight)), 0);
    EXPECT_EQ(log.Count("lossless only"), 1u) << log.Text();
}

// Gradient pieces go through their stream with the strategy the grain
// estimate picks, smooth and grainy in turn on one stream: each is told
// apart as expected and decodes exact, at 16 and 32 bits.
TEST(TightEncoder, GrainyAndSmoothGradientPiecesShareTheirStream)
{
    constexpr int w = 256, h = 64;
    const Picture smooth = Gradient(w, h), grainy = Photo(w, h, 21);
    for (const PixelFormat& format : {Rgb888, Rgb565}) {
        SCOPED_TRACE(int(format.bitsPerPixel));
        TightViewer viewer(format, w, h);
        std::vector<bool> seen;
        viewer.Encoder().SetStreamTap([&](int stream, const uint8_t*, size_t, bool isGrainy) {
            if (stream == 3)
                seen.push_back(isGrainy);
        });
        const Rect whole(0, 0, w, h);
        for (const Picture* picture : {&smooth, &grainy, &grainy, &smooth, &grainy}) {
            ASSERT_EQ(viewer.Send(*picture, whole), "");
            EXPECT_EQ(viewer.Mismatches(*picture, whole), 0);
        }
        EXPECT_EQ(seen, (std::vector<bool>{false, true, true, false, true}));
    }
}

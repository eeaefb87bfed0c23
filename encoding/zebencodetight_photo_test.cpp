// Encoding 7's choice of JPEG for pieces that are mostly photograph: a flat
// logo, a border or a bar beside the picture leaves the piece JPEG, a block
// of text keeps it lossless, and each lower quality level gives a smaller
// frame.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encoding/rfbbytes.h"
#include "encoding/zebencodetight.h"
#include "tests/support/zebencoders_testkit.h"

using namespace encodertest;

namespace {

constexpr int FrameWidth = 640, FrameHeight = 192;

struct Sent {
    size_t bytes = 0;
    uint64_t jpegPixels = 0;
    int mismatches = 0;
};

// Encodes the frame for a 32-bit viewer that listed encodings and decodes
// it with the test viewer's decoder.
Sent SendFrame(const Picture& frame, const std::vector<int32_t>& encodings) {
    std::vector<uint8_t> list(encodings.size() * 4);
    for (size_t i = 0; i < encodings.size(); ++i) rfbbytes::Put32(&list[i * 4], uint32_t(encodings[i]));
    ZEBLogLimit log;
    zebEncodeTight encoder;
    encoder.SetOptions(zebEncodingOptions::Parse(list.data(), encodings.size(), log));
    encoder.SetLocalPixelFormat(Local32, frame.width, frame.height);
    const PixelFormat rgb888 = ViewerFormats()[4].format;
    EXPECT_TRUE(encoder.SetRemotePixelFormat(rgb888));
    viewer::RfbDecoder decoder;
    decoder.Resize(frame.width, frame.height);
    decoder.SetPixelFormat(ToViewer(rgb888));
    const Rect whole(0, 0, frame.width, frame.height);
    std::vector<uint8_t> out(encoder.BufferSizeFor(whole.width(), whole.height()));
    Sent sent;
    sent.bytes = encoder.Encode(encoder.ScreenSource(frame.bytes.data()), out.data(), uint32_t(out.size()), whole);
    EXPECT_EQ(DecodeAll(decoder, out.data(), sent.bytes, encoder.CountRects(whole)), "");
    sent.jpegPixels = decoder.TightJpegPixels();
    for (int y = 0; y < frame.height; ++y)
        for (int x = 0; x < frame.width; ++x) sent.mismatches += decoder.Rgb(x, y) != frame.Get(x, y);
    return sent;
}

Picture WithBlock(Picture picture, const Picture& block, int left, int top) {
    for (int y = 0; y < block.height; ++y)
        for (int x = 0; x < block.width; ++x) picture.Set(left + x, top + y, block.Get(x, y));
    return picture;
}

Picture Flat(int w, int h, uint32_t colour) {
    Picture picture(w, h);
    picture.FillRect(0, 0, w, h, colour);
    return picture;
}

}  // namespace

TEST(TightPhotoPieces, MostlyPhotographGoesAsJpegUnlessTextIsInIt) {
    const Picture photo = Photo(FrameWidth, FrameHeight, 11);
    struct Case {
        const char* name;
        Picture frame;
        bool jpeg;
    };
    const Case cases[] = {
        {"photo", photo, true},
        {"flat mark in the corner block", WithBlock(photo, Flat(32, 32, 0x2020C8), 0, 0), true},
        {"flat bar across blocks", WithBlock(photo, Flat(FrameWidth, 20, 0x000000), 0, 70), true},
        {"flat logo off the block grid", WithBlock(photo, Flat(45, 27, 0xF0F0F0), 100, 13), true},
        {"text in one block", WithBlock(photo, Text(32, 32, 3), 64, 32), false},
        {"text across a block edge", WithBlock(photo, Text(48, 40, 4), 300, 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sent sent = SendFrame(c.frame, {7, -27});
        if (c.jpeg) {
            EXPECT_EQ(sent.jpegPixels, uint64_t(FrameWidth) * FrameHeight);
        } else {
            // The piece with the text in it is exact; the others may be JPEG.
            EXPECT_LT(sent.jpegPixels, uint64_t(FrameWidth) * FrameHeight);
        }
    }
    // Text alone stays exact as before.
    EXPECT_EQ(SendFrame(Text(FrameWidth, FrameHeight, 5), {7, -23}).mismatches, 0);
}

// A slow link is served by the low levels: each must cost fewer bytes than
// the one above it on the same frame.
TEST(TightPhotoPieces, EachLowerQualityLevelGivesASmallerFrame) {
    const Picture frame = WithBlock(Photo(FrameWidth, FrameHeight, 12), Flat(32, 32, 0x2020C8), 0, 0);
    size_t above = SIZE_MAX;
    for (int level = 9; level >= 0; --level) {
        SCOPED_TRACE("level " + std::to_string(level));
        const Sent sent = SendFrame(frame, {7, -32 + level});
        EXPECT_EQ(sent.jpegPixels, uint64_t(FrameWidth) * FrameHeight);
        EXPECT_LT(sent.bytes, above);
        above = sent.bytes;
    }
}

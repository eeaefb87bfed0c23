// The extended clipboard messages against the test viewer's own reading and
// writing of them (written from the protocol, not from this code), and the
// limits a hostile payload runs into.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>

#include "encoding/clipboardmessages.h"
#include "tests/viewer/clipboardext.h"

namespace {

// The payload of a whole message: what follows type, padding and length.
std::vector<uint8_t> Payload(const std::vector<uint8_t>& message) {
    return std::vector<uint8_t>(message.begin() + 8, message.end());
}

int32_t Length(const std::vector<uint8_t>& message) {
    return int32_t(uint32_t(message[4]) << 24 | uint32_t(message[5]) << 16 | uint32_t(message[6]) << 8 | message[7]);
}

std::vector<uint8_t> Contents(uint32_t declared, const std::string& data) {
    std::vector<uint8_t> contents(4 + data.size());
    for (int index = 0; index < 4; ++index) contents[index] = uint8_t(declared >> (24 - 8 * index));
    std::copy(data.begin(), data.end(), contents.begin() + 4);
    return contents;
}

TEST(ClipboardMessages, WhatTheServerBuildsTheViewerReads) {
    const std::string text = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80\r\nline 2";
    std::array<uint32_t, clipmsg::FormatCount> limits{};
    limits[0] = 1024 * 1024;
    const struct {
        const char* name;
        std::vector<uint8_t> message;
        uint32_t flags;
        std::vector<uint32_t> limits;
        std::optional<std::string> text;
    } cases[] = {
        {"caps", clipmsg::BuildCaps(3, clipmsg::ActionNotify | clipmsg::FormatText, limits),
         clipmsg::ActionCaps | clipmsg::ActionNotify | clipmsg::FormatText, {1024 * 1024}, std::nullopt},
        {"notify", clipmsg::BuildFlags(3, clipmsg::ActionNotify | clipmsg::FormatText),
         clipmsg::ActionNotify | clipmsg::FormatText, {}, std::nullopt},
        {"provide", clipmsg::BuildProvide(3, &text), clipmsg::ActionProvide | clipmsg::FormatText, {}, text},
        {"empty provide", clipmsg::BuildProvide(3, nullptr), clipmsg::ActionProvide, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.message[0], 3);
        EXPECT_EQ(-Length(c.message), int32_t(c.message.size() - 8));
        viewer::ClipboardMessage read;
        std::string error;
        ASSERT_TRUE(viewer::DecodeClipboardPayload(Payload(c.message), read, error)) << error;
        EXPECT_EQ(read.flags, c.flags);
        EXPECT_EQ(read.limits, c.limits);
        EXPECT_EQ(read.text, c.text);
    }
}

TEST(ClipboardMessages, WhatTheViewerSendsTheServerReads) {
    clipmsg::Message message;
    const std::vector<uint8_t> caps =
        Payload(viewer::ClipboardFlagsMessage(viewer::clip::Caps | viewer::clip::Text | viewer::clip::Html |
                                                  viewer::clip::Provide,
                                              {5000, 7000}));
    ASSERT_EQ(clipmsg::Parse(caps.data(), caps.size(), 100, message), clipmsg::Fault::None);
    EXPECT_EQ(message.limits[0], 5000u);
    EXPECT_EQ(message.limits[2], 7000u);

    const std::vector<uint8_t> provide = Payload(viewer::ClipboardProvideText("caf\xC3\xA9\r\n"));
    ASSERT_EQ(clipmsg::Parse(provide.data(), provide.size(), 100, message), clipmsg::Fault::None);
    EXPECT_EQ(message.text, "caf\xC3\xA9\r\n");

    // Formats beyond text are passed over; text stops at its first NUL.
    std::vector<uint8_t> contents = Contents(6, std::string("ab\0cd\0", 6));
    const std::vector<uint8_t> html = Contents(3, "<p>");
    contents.insert(contents.end(), html.begin(), html.end());
    const std::vector<uint8_t> both =
        Payload(viewer::ClipboardProvideRaw(viewer::clip::Provide | viewer::clip::Text | viewer::clip::Html, contents));
    ASSERT_EQ(clipmsg::Parse(both.data(), both.size(), 100, message), clipmsg::Fault::None);
    EXPECT_EQ(message.text, "ab");
}

TEST(ClipboardMessages, BadPayloadsAreRefusedWithoutAllocatingForThem) {
    constexpr uint32_t limit = 1000;
    const uint32_t text = viewer::clip::Provide | viewer::clip::Text;
    std::vector<uint8_t> notZlib = Payload(viewer::ClipboardProvideText("x"));
    notZlib[5] ^= 0xFF;
    std::vector<uint8_t> cutShort = Payload(viewer::ClipboardProvideText(std::string(500, 'q')));
    cutShort.resize(cutShort.size() / 2);
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        clipmsg::Fault fault;
    } cases[] = {
        {"no flags", {0x10, 0}, clipmsg::Fault::Truncated},
        {"caps without their limits",
         Payload(viewer::ClipboardFlagsMessage(viewer::clip::Caps | viewer::clip::Text | viewer::clip::Rtf, {1})),
         clipmsg::Fault::Truncated},
        {"4 GB declared", Payload(viewer::ClipboardProvideRaw(text, Contents(0xFFFFFFFF, "x"))),
         clipmsg::Fault::TooLarge},
        {"one past the limit", Payload(viewer::ClipboardProvideRaw(text, Contents(limit + 1, std::string(limit + 1, 'a')))),
         clipmsg::Fault::TooLarge},
        {"a small size over a stream that inflates to megabytes",
         Payload(viewer::ClipboardProvideRaw(text, Contents(2, std::string(4 << 20, '\0')))), clipmsg::Fault::TooLarge},
        {"size beyond the data", Payload(viewer::ClipboardProvideRaw(text, Contents(10, "abc"))),
         clipmsg::Fault::Truncated},
        {"no size word", Payload(viewer::ClipboardProvideRaw(text, {0, 0})), clipmsg::Fault::Truncated},
        {"not a zlib stream", notZlib, clipmsg::Fault::BadStream},
        {"stream cut short", cutShort, clipmsg::Fault::Truncated},
    };
    for (const auto& c : cases) {
        clipmsg::Message message;
        EXPECT_EQ(clipmsg::Parse(c.payload.data(), c.payload.size(), limit, message), c.fault) << c.name;
    }
    // Exactly the limit, terminator included, is still text.
    const std::vector<uint8_t> full = Payload(viewer::ClipboardProvideText(std::string(limit - 1, 'z')));
    clipmsg::Message message;
    ASSERT_EQ(clipmsg::Parse(full.data(), full.size(), limit, message), clipmsg::Fault::None);
    EXPECT_EQ(message.text->size(), limit - 1);
    // Whatever is accepted fits in what a session reads of one message.
    const std::vector<uint8_t> noise = [] {
        std::vector<uint8_t> bytes(limit + 64);
        uint32_t state = 1;
        for (uint8_t& byte : bytes) byte = uint8_t((state = state * 1103515245u + 12345u) >> 24);
        return bytes;
    }();
    EXPECT_GE(clipmsg::MaxPayload(limit), 4 + compressBound(uLong(noise.size())));
}

}  // namespace

// The update pipeline seen from a viewer: what arrives for which request, in
// which encoding and pixel format, CopyRect before encoded rectangles, cut
// text and colour maps, and a viewer that stops reading.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "server/zebclient.h"
#include "tests/support/zebclient_testsupport.h"
#include "tests/viewer/rfbdecoder.h"

using namespace testsupport;

namespace {

// Connects viewers to a running server and checks what it sends them. Tests call Listen, start a
// DecodingViewer on m_port, request updates, and report screen changes straight to the server's
// update tracker. ReadMessage takes one message at a time off the connection and uses it twice: as
// a ServerMessage for checks on order, encodings and rectangles, and through the decoder into a
// framebuffer for checks on pixels. That framebuffer builds up over a viewer's lifetime, so
// messages have to be read in order and in full.
struct WireRect {
    Rect rect;
    int32_t encoding;
    Point source;  // CopyRect only
};

// What one server message carried.
struct ServerMessage {
    // Stays -1 when no type byte could be read, so a failed read is not mistaken for type 0, an
    // update.
    int type = -1;
    std::vector<WireRect> rects;
    std::vector<viewer::ColourMapEntry> colours;
    std::string text;
    bool paddingZero = true;
};

// Lets the decoder pull a rectangle's payload straight from the viewer's connection. The decoder
// must take exactly the bytes of that payload, because the next rectangle header is read from the
// same stream. It keeps a reference, so the viewer has to outlive it.
class ViewerSource : public viewer::ByteSource {
public:
    explicit ViewerSource(Viewer& viewer) : m_viewer(viewer) {}
    bool Read(void* destination, size_t length) override { return m_viewer.Read(destination, length); }

private:
    Viewer& m_viewer;
};

// A viewer that keeps a framebuffer through the independent decoder.
class DecodingViewer : public Viewer {
public:
    explicit DecodingViewer(int port) : Viewer(port) {}

    // The handshake has to come first, since the screen size is read from the ServerInit it
    // receives. The decoder and the server are given the same pixel format before an update can be
    // requested; if they differed, pixels would be decoded with the wrong width or channel order.
    bool Start(const std::vector<int32_t>& encodings, const viewer::PixelFormat& format = {}) {
        if (!Handshake()) return false;
        m_decoder.Resize(Get16(&ServerInit()[0]), Get16(&ServerInit()[2]));
        m_decoder.SetPixelFormat(format);
        uint8_t wire[16];
        format.ToWire(wire);
        return SetPixelFormat(wire) && SetEncodings(encodings);
    }

    // Reads one whole server message, decoding rectangles into the framebuffer.
    bool ReadMessage(ServerMessage& message) {
        // Clears what an earlier call left, so a caller can reuse one ServerMessage without
        // rectangles or colours piling up.
        message = ServerMessage();
        uint8_t type;
        if (!Read(&type, 1)) return false;
        message.type = type;
        switch (type) {
        case 0: return ReadUpdate(message);
        case 1: return ReadColourMap(message);
        case 3: return ReadCutText(message);
        // The length of an unknown message is unknown too, so the start of the next one could not
        // be found.
        default: return false;
        }
    }

    const viewer::RfbDecoder& Decoder() const { return m_decoder; }
    bool ChangeFormat(const viewer::PixelFormat& format) {
        m_decoder.SetPixelFormat(format);
        uint8_t wire[16];
        format.ToWire(wire);
        return SetPixelFormat(wire);
    }

private:
    // The type byte is already consumed; what follows is one padding byte, a 16-bit rectangle
    // count and then the rectangles. On failure the message keeps the rectangles decoded so far.
    bool ReadUpdate(ServerMessage& message) {
        uint8_t header[3];
        if (!Read(header, 3)) return false;
        message.paddingZero = header[0] == 0;
        ViewerSource source(*this);
        for (int i = Get16(header + 1); i > 0; --i) {
            uint8_t rect[12];
            if (!Read(rect, 12)) return false;
            WireRect wire;
            const int x = Get16(rect), y = Get16(rect + 2), w = Get16(rect + 4), h = Get16(rect + 6);
            // The wire carries position and size, Rect takes two corners: x 30, y 2, width 10,
            // height 4 becomes Rect(30, 2, 40, 6).
            wire.rect = Rect(x, y, x + w, y + h);
            wire.encoding = int32_t(Get32(rect + 8));
            // The four payload bytes of a CopyRect are its source position. They are read here
            // because the tests check them, which takes them off the connection, so the decoder
            // has to get them from memory instead.
            if (wire.encoding == 1) {
                uint8_t position[4];
                if (!Read(position, 4)) return false;
                wire.source = Point(Get16(position), Get16(position + 2));
                // Replay the copy for the decoder from the position just read.
                std::vector<uint8_t> bytes(position, position + 4);
                viewer::MemorySource memory(bytes);
                if (!m_decoder.DecodeRect(x, y, w, h, 1, memory)) return false;
            } else if (!m_decoder.DecodeRect(x, y, w, h, wire.encoding, source)) {
                ADD_FAILURE() << m_decoder.Error();
                return false;
            }
            // Recorded only after decoding succeeded, so each listed rectangle is also in the
            // framebuffer.
            message.rects.push_back(wire);
        }
        return true;
    }
    // After the type come one padding byte, the first index and the entry count, then three 16-bit
    // values for each entry.
    bool ReadColourMap(ServerMessage& message) {
        uint8_t header[5];
        if (!Read(header, 5)) return false;
        message.paddingZero = header[0] == 0;
        const int first = Get16(header + 1);
        const int count = Get16(header + 3);
        for (int i = 0; i < count; ++i) {
            uint8_t entry[6];
            if (!Read(entry, 6)) return false;
            message.colours.push_back({Get16(entry), Get16(entry + 2), Get16(entry + 4)});
        }
        // ServerMessage has no field for the first index. The tests read the position in colours
        // as the palette index, which holds only when the map starts at 0.
        EXPECT_EQ(first, 0);
        m_decoder.SetColourMap(first, message.colours);
        return true;
    }
    // Three padding bytes and a 32-bit length precede the text.
    bool ReadCutText(ServerMessage& message) {
        uint8_t header[7];
        if (!Read(header, 7)) return false;
        message.paddingZero = header[0] == 0 && header[1] == 0 && header[2] == 0;
        std::vector<uint8_t> text = Viewer::Read(Get32(header + 3));
        message.text.assign(text.begin(), text.end());
        return true;
    }

    // Carries the picture from one update to the next. A CopyRect takes its pixels from here, so
    // an update that was skipped would spoil later ones.
    viewer::RfbDecoder m_decoder;
};

// The server's end of a viewer's connection: the server runs in the test
// process, so it is one of our own descriptors, the one whose peer is the
// viewer's socket.
int PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// By the ports alone: the server's end of an IPv4 connection to its
// dual-stack listener names both ends in their IPv6 (mapped) form.
int ServerEndOf(int viewerSocket) {
    sockaddr_storage viewer{}, server{};
    socklen_t length = sizeof viewer;
    if (getsockname(viewerSocket, reinterpret_cast<sockaddr*>(&viewer), &length) != 0) return -1;
    length = sizeof server;
    if (getpeername(viewerSocket, reinterpret_cast<sockaddr*>(&server), &length) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage peer{}, local{};
        socklen_t peerLength = sizeof peer, localLength = sizeof local;
        if (fd != viewerSocket && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            PortOf(peer) == PortOf(viewer) && PortOf(local) == PortOf(server))
            return fd;
    }
    return -1;
}

class UpdateTest : public ServerFixture {
protected:
    // As the desktop thread does: the fan-out runs under the update lock.
    void Changed(const Rect& rect) {
        AsTheDesktop([&] { m_server->GetUpdateTracker().mark_changed(rfb::Region(rect)); });
    }
    void Copied(const Rect& dest, const Point& delta) {
        AsTheDesktop([&] { m_server->GetUpdateTracker().mark_copied(rfb::Region(dest), delta); });
    }
    template <typename Step>
    void AsTheDesktop(Step step) {
        // A test that holds the lock already makes several changes at once.
        if (RecursiveMutex::HeldByThisThread() != 0) return step();
        const std::vector<zebClientId> clients = m_server->AuthClientList();
        if (clients.empty()) return step();
        RecursiveLock held(m_server->GetClient(clients.front())->GetUpdateLock());
        step();
    }
    ServerMessage NextUpdate(DecodingViewer& viewer) {
        ServerMessage message;
        EXPECT_TRUE(viewer.ReadMessage(message));
        return message;
    }
};

// ------------------------------------------- formats and encodings

struct FormatCase {
    const char* name;
    viewer::PixelFormat format;
    int32_t encoding;
};

// The maxima are the largest channel values, not bit counts: 5, 6 and 5 bits are passed as 31, 63
// and 31.
viewer::PixelFormat Format(uint8_t bits, uint8_t depth, bool bigEndian, bool trueColour, uint16_t rMax,
                           uint16_t gMax, uint16_t bMax, uint8_t rShift, uint8_t gShift, uint8_t bShift) {
    viewer::PixelFormat format;
    format.bitsPerPixel = bits;
    format.depth = depth;
    format.bigEndian = bigEndian;
    format.trueColour = trueColour;
    format.redMax = rMax;
    format.greenMax = gMax;
    format.blueMax = bMax;
    format.redShift = rShift;
    format.greenShift = gShift;
    format.blueShift = bShift;
    return format;
}

// Red 0x12, green 0x34, blue 0x56 make 0x00123456, sent lowest byte first as 56 34 12 00.
const viewer::PixelFormat Rgb32 = Format(32, 24, false, true, 255, 255, 255, 16, 8, 0);
// Differs from Rgb32 in both byte order and channel order: the same colour makes 0x00563412, sent
// as 00 56 34 12. A server that ignored either setting would show wrong colours.
const viewer::PixelFormat Rgb32BigEndian = Format(32, 24, true, true, 255, 255, 255, 0, 8, 16);
// Full red is 31 << 11, or 0xF800, sent as F8 00; with the bytes swapped it would read as 0x00F8,
// a mix of green and blue.
const viewer::PixelFormat Rgb565BigEndian = Format(16, 16, true, true, 31, 63, 31, 11, 5, 0);
// Red has the lowest three bits, green the next three and blue the top two, so full blue is 3 <<
// 6, or 0xC0.
const viewer::PixelFormat Bgr233 = Format(8, 8, false, true, 7, 7, 3, 0, 3, 6);
// Without true colour a pixel is an index into the colour map, so the maxima and shifts have no
// meaning and stay 0.
const viewer::PixelFormat ColourMap8 = Format(8, 8, false, false, 0, 0, 0, 0, 0, 0);

// The pixel the translation must make of a desktop colour for a true-colour
// viewer: each 8-bit channel rounded to the nearest step of the viewer's.
uint32_t Quantised(uint32_t rgb, const viewer::PixelFormat& format) {
    auto channel = [rgb](int from, uint32_t max, int to) { return (((rgb >> from) & 0xff) * max + 127) / 255 << to; };
    return channel(16, format.redMax, format.redShift) | channel(8, format.greenMax, format.greenShift) |
           channel(0, format.blueMax, format.blueShift);
}

// A colour-map viewer of a true-colour desktop gets indices of a 2-3-3
// palette (blue, green, red from the top bit down), each entry a channel's
// step scaled back to 8 bits.
uint32_t PaletteColour(uint32_t index) {
    auto channel = [index](int shift, uint32_t max) { return ((index >> shift) & max) * 255 / max; };
    return channel(0, 7) << 16 | channel(3, 7) << 8 | channel(6, 3);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

class FormatTest : public UpdateTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, FirstFullUpdateShowsThePicture) {
    const FormatCase& c = GetParam();
    Listen();
    DecodingViewer viewer(m_port);
    ASSERT_TRUE(viewer.Start({c.encoding}, c.format));
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, ScreenWidth, ScreenHeight));
    ServerMessage message = NextUpdate(viewer);
    if (!c.format.trueColour) {
        // The colour map comes first, so the indices that follow mean something.
        ASSERT_EQ(message.type, 1);
        EXPECT_TRUE(message.paddingZero);
        EXPECT_EQ(message.colours.size(), 256u);
        message = NextUpdate(viewer);
    }
    ASSERT_EQ(message.type, 0);
    EXPECT_TRUE(message.paddingZero);
    // RRE and CoRRE send a rectangle raw when that is shorter.
    for (const WireRect& rect : message.rects) EXPECT_TRUE(rect.encoding == c.encoding || rect.encoding == 0);
    const viewer::RfbDecoder& decoder = viewer.Decoder();
    const viewer::PixelFormat& target = c.format.trueColour ? c.format : Bgr233;
    int mismatches = 0;
    for (int y = 0; y < ScreenHeight; ++y)
        for (int x = 0; x < ScreenWidth; ++x) {
            const uint32_t want = Quantised(PicturePixel(x, y), target);
            const uint32_t got = decoder.Pixel(x, y);
            const bool colourRight = c.format.trueColour || decoder.Rgb(x, y) == PaletteColour(want);
            if ((got != want || !colourRight) && ++mismatches < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " of " << std::hex << PicturePixel(x, y) << ": want "
                              << want << " got " << got << " showing " << decoder.Rgb(x, y);
        }
    EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatTest,
    ::testing::Values(FormatCase{"Raw32", Rgb32, 0}, FormatCase{"Raw32BigEndian", Rgb32BigEndian, 0},
                      FormatCase{"Rre565", Rgb565BigEndian, 2}, FormatCase{"CoRre32", Rgb32, 4},
                      FormatCase{"Hextile565", Rgb565BigEndian, 5}, FormatCase{"Zrle32", Rgb32, 16},
                      FormatCase{"ZrleBgr233", Bgr233, 16}, FormatCase{"RawColourMap", ColourMap8, 0},
                      FormatCase{"HextileColourMap", ColourMap8, 5}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------ requests and changes

TEST_F(UpdateTest, IncrementalRequestsWaitForChangesInsideThem) {
    Listen();
    DecodingViewer viewer(m_port);
    ASSERT_TRUE(viewer.Start({0}));
    // Fetches the whole screen first, so nothing is left over that could answer the incremental
    // requests below.
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, ScreenWidth, ScreenHeight));
    ASSERT_EQ(NextUpdate(viewer).type, 0);
    EXPECT_EQ(theDesktopLog.compares.load(), 1) << "a full request is compared with the screen";

    // Two incremental requests before any change give one update.
    ASSERT_TRUE(viewer.RequestUpdate(true, 0, 0, 32, 32));
    ASSERT_TRUE(viewer.RequestUpdate(true, 32, 0, 32, 32));
    // Requests travel over the connection while Changed acts at once in this process, so the test
    // first waits until the server holds a request.
    EXPECT_TRUE(WaitFor([&] { return m_server->AnyClientWaiting(); }));
    EXPECT_TRUE(viewer.Silent(50));

    // A change outside the request stays until a request covers it.
    Changed(Rect(0, 40, 8, 48));
    // Both requests cover rows 0 to 31 and the change starts at row 40, so nothing may be sent.
    EXPECT_TRUE(viewer.Silent(50));
    // Spans x 30 to 39, across the border at 32 between the two requests. Arriving as one unsplit
    // rectangle shows that the requested areas were joined.
    Changed(Rect(30, 2, 40, 6));
    ServerMessage message = NextUpdate(viewer);
    ASSERT_EQ(message.type, 0);
    ASSERT_EQ(message.rects.size(), 1u);
    EXPECT_EQ(message.rects[0].rect, Rect(30, 2, 40, 6));
    EXPECT_TRUE(viewer.Silent(50)) << "one update for both requests";

    // Covers rows 32 to 47, where the earlier change was held back. Nothing new is marked, so the
    // reply can only come from what was kept.
    ASSERT_TRUE(viewer.RequestUpdate(true, 0, 32, ScreenWidth, 16));
    message = NextUpdate(viewer);
    ASSERT_EQ(message.rects.size(), 1u);
    EXPECT_EQ(message.rects[0].rect, Rect(0, 40, 8, 48));
}

TEST_F(UpdateTest, RequestsReachingPastTheScreenAreClipped) {
    Listen();
    DecodingViewer viewer(m_port);
    ASSERT_TRUE(viewer.Start({0}));
    // 60 + 65535 is 65595, which no longer fits in 16 bits; cut to 16 bits it would be 59, left of
    // the rectangle's own start.
    ASSERT_TRUE(viewer.RequestUpdate(false, 60, 40, 65535, 65535));
    ServerMessage message = NextUpdate(viewer);
    ASSERT_EQ(message.rects.size(), 1u);
    EXPECT_EQ(message.rects[0].rect, Rect(60, 40, ScreenWidth, ScreenHeight));

    // Entirely outside: nothing to send, and the connection stays.
    ASSERT_TRUE(viewer.RequestUpdate(false, 65535, 65535, 65535, 65535));
    EXPECT_TRUE(viewer.Silent(50));
    // An ordinary request shows that the connection still works after the one that had no answer.
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, 2, 2));
    message = NextUpdate(viewer);
    ASSERT_EQ(message.rects.size(), 1u);
    EXPECT_EQ(message.rects[0].rect, Rect(0, 0, 2, 2));
}

// Two viewers see the same move and differ only in the encodings they list: one accepts CopyRect,
// the other raw alone.
TEST_F(UpdateTest, CopyRectComesFirstWithItsSourceOnlyWhenListed) {
    Listen();
    DecodingViewer copying(m_port);
    ASSERT_TRUE(copying.Start({1, 0}));
    DecodingViewer plain(m_port);
    ASSERT_TRUE(plain.Start({0}));
    // Each viewer first gets the full picture, so a copy has valid source pixels, and then leaves
    // an incremental request open for the move.
    for (DecodingViewer* viewer : {&copying, &plain}) {
        ASSERT_TRUE(viewer->RequestUpdate(false, 0, 0, ScreenWidth, ScreenHeight));
        ASSERT_EQ(NextUpdate(*viewer).type, 0);
        ASSERT_TRUE(viewer->RequestUpdate(true, 0, 0, ScreenWidth, ScreenHeight));
    }
    ASSERT_TRUE(WaitFor([&] { return m_server->AnyClientWaiting(); }));

    // A window moved 10 right and 4 down, and something drew elsewhere.
    {
        // Keeps the copy and the change together. An update starting between the two calls would
        // carry the copy alone, and the count of two rectangles would fail.
        RecursiveLock lock(m_server->GetClient(m_server->AuthClientList().front())->GetUpdateLock());
        Copied(Rect(20, 14, 40, 30), Point(10, 4));
        Changed(Rect(0, 40, 4, 44));
    }
    ServerMessage message = NextUpdate(copying);
    ASSERT_EQ(message.rects.size(), 2u);
    EXPECT_EQ(message.rects[0].encoding, 1);
    EXPECT_EQ(message.rects[0].rect, Rect(20, 14, 40, 30));
    // The destination corner (20, 14) minus the delta (10, 4).
    EXPECT_EQ(message.rects[0].source, Point(10, 10));
    EXPECT_EQ(message.rects[1].encoding, 0);

    message = NextUpdate(plain);
    for (const WireRect& rect : message.rects) EXPECT_EQ(rect.encoding, 0);
    // The moved area may arrive in several pieces, so their union is tested: nothing of the area
    // may remain after subtracting it.
    rfb::Region covered;
    for (const WireRect& rect : message.rects) covered = covered.unite(rfb::Region(rect.rect));
    EXPECT_TRUE(rfb::Region(Rect(20, 14, 40, 30)).subtract(covered).is_empty());
}

// A large update is taken from the screen a batch at a time. When content
// scrolls between two batches, the viewer holds the later batch's rows in
// their scrolled state already: the copies pending for the next update must
// not move those rows again.
TEST_F(UpdateTest, ScrollBetweenTheBatchesOfALargeUpdateLeavesAnExactPicture) {
    constexpr int Width = 1024, Height = 512, Dy = 16; // 2 MB: two batches
    theDesktopLog.width = Width;
    theDesktopLog.height = Height;
    const auto before = [](int x, int y) { return NoisePixel(x, y); };
    const auto strip = [](int x, int y) { return PicturePixel(x, y) & 0xffffff; };
    // The expected final picture. Everything moves up by 16 rows, so row 0 shows old row 16 and
    // row 495 shows old row 511, while rows 496 to 511 hold the new strip.
    const auto after = [&](int x, int y) { return y < Height - Dy ? before(x, y + Dy) : strip(x, y); };
    // Writes four bytes per pixel with no gap between rows: x 16, y 1 lands at byte (1024 + 16) *
    // 4 = 4160.
    auto fill = [](zebBuffer& buffer, const Rect& rect, const std::function<uint32_t(int, int)>& pixel) {
        for (int y = rect.y1; y < rect.y2; ++y)
            for (int x = rect.x1; x < rect.x2; ++x) {
                const uint32_t value = pixel(x, y);
                std::memcpy(buffer.MutableBackBuffer() + (size_t(y) * Width + x) * 4, &value, 4);
            }
    };
    // Raised in the callback and read by the test body, hence atomic.
    std::atomic<int> taken{0};
    // Set by the callback, so it can be used only after the first update has arrived.
    zebBuffer* framebuffer = nullptr;
    theDesktopLog.onPixelsTaken = [&](zebBuffer& buffer) {
        framebuffer = &buffer;
        // Calls 1 and 2: the first update's two batches; 3: the second
        // update's first batch; 4: its second, after the scroll.
        if (++taken != 4) return;
        // The move, the new strip and the two tracker calls below use the same rectangles and
        // delta. If they disagreed, the viewer would be told of a scroll that does not match the
        // pixels, and the final comparison would fail for the wrong reason.
        buffer.ApplyMove(Rect(0, 0, Width, Height - Dy), Point(0, -Dy));
        fill(buffer, Rect(0, Height - Dy, Width, Height), strip);
        m_server->GetUpdateTracker().mark_copied(rfb::Region(Rect(0, 0, Width, Height - Dy)), Point(0, -Dy));
        m_server->GetUpdateTracker().mark_changed(rfb::Region(Rect(0, Height - Dy, Width, Height)));
    };
    Listen();
    DecodingViewer viewer(m_port);
    ASSERT_TRUE(viewer.Start({1, 0}));
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, Width, Height));
    ASSERT_EQ(NextUpdate(viewer).type, 0);
    // Guards the premise of the test: with another batch size the fourth call would no longer be
    // the second update's last batch, and the scroll would fall elsewhere.
    ASSERT_EQ(taken, 2);
    ASSERT_TRUE(viewer.RequestUpdate(true, 0, 0, Width, Height));
    ASSERT_TRUE(WaitFor([&] { return m_server->AnyClientWaiting(); }));
    {
        // Held until the framebuffer is filled and the change is marked, so that no update picks
        // up a half-written picture.
        RecursiveLock lock(m_server->GetClient(m_server->AuthClientList().front())->GetUpdateLock());
        fill(*framebuffer, Rect(0, 0, Width, Height), before);
        Changed(Rect(0, 0, Width, Height));
    }
    ASSERT_EQ(NextUpdate(viewer).type, 0);
    ASSERT_EQ(taken, 4);
    ASSERT_TRUE(viewer.RequestUpdate(true, 0, 0, Width, Height));
    ServerMessage message = NextUpdate(viewer);
    ASSERT_EQ(message.type, 0);
    // Rows whose source the viewer held from before the scroll still travel
    // as a copy.
    ASSERT_FALSE(message.rects.empty());
    // Sending all rows as pixels would also give an exact picture, so the copy is demanded
    // separately.
    EXPECT_EQ(message.rects[0].encoding, 1);

    // No tolerance here: a row moved twice would show old row y + 32 instead of y + 16.
    int mismatches = 0;
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
            if (viewer.Decoder().Rgb(x, y) != after(x, y) && ++mismatches < 5)
                ADD_FAILURE() << "pixel " << x << "," << y;
    EXPECT_EQ(mismatches, 0);
}

TEST_F(UpdateTest, CutTextIsSentAtOnceWithoutAnUpdate) {
    Listen();
    DecodingViewer viewer(m_port);
    ASSERT_TRUE(viewer.Start({0}));
    // Start returns once its messages are written, which may be before the server counts the
    // viewer as connected.
    ASSERT_TRUE(WaitForCounts(1, 0));
    m_server->SendClipboardText("hello, viewer");
    ServerMessage message;
    ASSERT_TRUE(viewer.ReadMessage(message));
    EXPECT_EQ(message.type, 3);
    EXPECT_TRUE(message.paddingZero);
    EXPECT_EQ(message.text, "hello, viewer");
    EXPECT_TRUE(viewer.Silent(50));
    EXPECT_TRUE(m_log.WaitFor("no data to send\n"));
}

TEST_F(UpdateTest, PaletteChangeSendsAColourMapWithTheNextUpdateOnly) {
    Listen();
    DecodingViewer palette(m_port);
    ASSERT_TRUE(palette.Start({0}, ColourMap8));
    ASSERT_TRUE(palette.RequestUpdate(false, 0, 0, 4, 4));
    ASSERT_EQ(NextUpdate(palette).type, 1);
    ASSERT_EQ(NextUpdate(palette).type, 0);

    m_server->NotifyPaletteChanged();
    EXPECT_TRUE(palette.Silent(50)) << "the flag alone wakes nobody";
    // A full request is answered even though no pixel changed, which gives the pending colour map
    // an update to precede.
    ASSERT_TRUE(palette.RequestUpdate(false, 0, 0, 4, 4));
    ServerMessage message = NextUpdate(palette);
    ASSERT_EQ(message.type, 1);
    EXPECT_EQ(message.colours.size(), 256u);
    EXPECT_EQ(NextUpdate(palette).type, 0);
}

TEST_F(UpdateTest, LocalFormatChangeKeepsServing) {
    Listen();
    DecodingViewer viewer(m_port);
    ASSERT_TRUE(viewer.Start({5}));
    ASSERT_TRUE(WaitForCounts(1, 0));
    m_server->NotifyLocalFormatChanged();
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, ScreenWidth, ScreenHeight));
    EXPECT_EQ(NextUpdate(viewer).type, 0);
    // The update thread brought its encoder to the new format before it
    // copied the pixels of that update.
    EXPECT_TRUE(m_log.Contains("zebclient : updating local pixel format\n"));
}

// The desktop's format changes while the viewer changes its own format and
// encoding: both reach the one encoder, never at the same time (a thread
// checker sees it), and the picture that follows is exact.
TEST_F(UpdateTest, LocalAndViewerFormatChangesAtOnceLeaveThePictureExact) {
    Listen();
    DecodingViewer viewer(m_port);
    ASSERT_TRUE(viewer.Start({5}, Rgb32));
    ASSERT_TRUE(WaitForCounts(1, 0));
    std::atomic<bool> done{false};
    std::thread desktop([&] {
        while (!done) m_server->NotifyLocalFormatChanged();
    });
    const viewer::PixelFormat* formats[] = {&Rgb565BigEndian, &Rgb32BigEndian, &Rgb32};
    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(viewer.ChangeFormat(*formats[round % 3]));
        ASSERT_TRUE(viewer.SetEncodings({round % 2 ? 16 : 5}));
        ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, 8, 8));
        ASSERT_EQ(NextUpdate(viewer).type, 0) << round;
    }
    done = true;
    desktop.join();
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, ScreenWidth, ScreenHeight));
    ASSERT_EQ(NextUpdate(viewer).type, 0);
    for (int y = 0; y < ScreenHeight; ++y)
        for (int x = 0; x < ScreenWidth; ++x)
            ASSERT_EQ(viewer.Decoder().Pixel(x, y), Quantised(PicturePixel(x, y), Rgb32)) << x << "," << y;
}

TEST_F(UpdateTest, EnablingTheProtocolTooOftenClosesTheConnection) {
    Listen();
    DecodingViewer viewer(m_port);
    ASSERT_TRUE(viewer.Start({0}));
    ASSERT_TRUE(viewer.RequestUpdate(false, 0, 0, 4, 4));
    ASSERT_EQ(NextUpdate(viewer).type, 0);
    ASSERT_TRUE(WaitForCounts(1, 0));
    // The update received above shows that the protocol is already enabled, so this further call
    // is the one too many.
    m_server->GetClient(m_server->AuthClientList().front())->EnableProtocol();
    EXPECT_TRUE(viewer.ClosedByServer());
    EXPECT_TRUE(m_log.WaitFor("zebclient : protocol enabled too many times!\n"));
    EXPECT_TRUE(WaitForCounts(0, 0));
}

// A viewer that asks for updates and never reads them blocks only its own
// update thread: changes still fan out, other viewers are served, a change
// of the desktop's pixel format reaches everyone without waiting for it, new
// viewers get in, and the server still shuts down.
TEST_F(UpdateTest, ViewerThatNeverReadsStallsNobodyElse) {
    Listen();
    DecodingViewer stuck(m_port);
    ASSERT_TRUE(stuck.Start({0}));
    DecodingViewer reader(m_port);
    ASSERT_TRUE(reader.Start({0}));
    // Keep asking for the whole screen while it keeps changing, until the
    // server's send queue to the stuck viewer stops growing although every
    // round asks for more: its update thread is now blocked in a send.
    const int serverEnd = ServerEndOf(stuck.Handle());
    ASSERT_GE(serverEnd, 0);
    int previous = -1;
    int unchanged = 0;
    ASSERT_TRUE(WaitFor([&] {
        if (!stuck.RequestUpdate(false, 0, 0, ScreenWidth, ScreenHeight)) return false;
        Changed(Rect(0, 0, ScreenWidth, ScreenHeight));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        int unsent = 0;
        ioctl(serverEnd, SIOCOUTQ, &unsent);
        unchanged = unsent > 65536 && unsent == previous ? unchanged + 1 : 0;
        previous = unsent;
        return unchanged >= 20;
    }, std::chrono::seconds(60)));

    for (int round = 0; round < 20; ++round) {
        Changed(Rect(0, 0, 8, 8));
        ASSERT_TRUE(reader.RequestUpdate(false, 0, 0, 8, 8));
        ASSERT_EQ(NextUpdate(reader).type, 0) << "round " << round;
    }

    // The desktop thread's call, from a thread of its own: while it would
    // wait for the stuck viewer, it would hold the clients lock, and the
    // newcomer below could not be admitted.
    std::atomic<bool> notified{false};
    std::thread desktop([&] {
        m_server->NotifyLocalFormatChanged();
        notified = true;
    });
    DecodingViewer newcomer(m_port);
    const bool admitted = newcomer.Start({0});
    ASSERT_TRUE(WaitFor([&] { return notified.load(); }, std::chrono::seconds(20)));
    desktop.join();
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(newcomer.RequestUpdate(false, 0, 0, 8, 8));
    EXPECT_EQ(NextUpdate(newcomer).type, 0);
    Changed(Rect(0, 0, 8, 8));
    ASSERT_TRUE(reader.RequestUpdate(false, 0, 0, 8, 8));
    EXPECT_EQ(NextUpdate(reader).type, 0);
    m_server.reset();
    EXPECT_TRUE(reader.ClosedByServer());
}

}  // namespace

// The pointer for viewers that draw it themselves, against a real Xvfb and
// quirn over real sockets: the shape a viewer receives equals the X cursor
// as XFixes reports it, in each viewer pixel format; such a viewer's picture
// never holds the pointer while an old viewer connected at the same time
// still sees it drawn; moves reach it as positions only; a new X cursor
// reaches it as a new shape.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/openquirn.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/viewerformats.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace {

using viewer::PixelFormat;
using viewer::TestViewer;
using viewer::ViewerPointer;

constexpr int Width = 320;
constexpr int Height = 240;
constexpr uint32_t White = 0xFFFFFF;

using testsupport::TrueColour;
using testsupport::ViewerFormat;

const ViewerFormat viewerFormats[] = {
    {"32 LE", TrueColour(32, false, 255, 255, 255, 16, 8, 0)},
    {"32 BE", TrueColour(32, true, 255, 255, 255, 0, 8, 16)},
    {"16 BE 565", TrueColour(16, true, 31, 63, 31, 11, 5, 0)},
    {"16 LE 555", TrueColour(16, false, 31, 31, 31, 10, 5, 0)},
    {"8 BGR233", TrueColour(8, false, 7, 7, 3, 0, 3, 6)},
};

// The X cursor as XFixes reports it: premultiplied ARGB, rows top-down.
struct XCursorImage {
    int width = 0, height = 0, hotX = 0, hotY = 0;
    std::vector<uint32_t> argb;
};

XCursorImage CurrentCursor(Display* display) {
    XCursorImage result;
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (!image) return result;
    result.width = image->width, result.height = image->height;
    result.hotX = image->xhot, result.hotY = image->yhot;
    for (int i = 0; i < image->width * image->height; ++i) result.argb.push_back(uint32_t(image->pixels[i]));
    XFree(image);
    return result;
}

// A pixel channel of 8 bits as a viewer field of `max`, rounded.
uint32_t Field(uint32_t value, uint32_t max) { return (value * max + 127) / 255; }

uint32_t ExpectedValue(uint32_t rgb, const PixelFormat& format) {
    return Field(rgb >> 16 & 0xFF, format.redMax) << format.redShift |
           Field(rgb >> 8 & 0xFF, format.greenMax) << format.greenShift |
           Field(rgb & 0xFF, format.blueMax) << format.blueShift;
}

// The shape equals the X cursor: size, hot spot, mask (shown from half
// opacity on) and, where shown, each pixel's colour in the viewer's format.
bool ShapeMatches(const ViewerPointer& shape, const XCursorImage& cursor, const PixelFormat& format, std::string* why) {
    std::ostringstream text;
    if (shape.width != cursor.width || shape.height != cursor.height || shape.hotX != cursor.hotX ||
        shape.hotY != cursor.hotY) {
        text << "shape " << shape.width << "x" << shape.height << " hot " << shape.hotX << "," << shape.hotY
             << " against " << cursor.width << "x" << cursor.height << " hot " << cursor.hotX << "," << cursor.hotY;
        *why = text.str();
        return false;
    }
    for (int y = 0; y < cursor.height; ++y)
        for (int x = 0; x < cursor.width; ++x) {
            const uint32_t argb = cursor.argb[size_t(y) * cursor.width + x];
            const bool shown = (argb >> 24) >= 128;
            if (shape.Shown(x, y) != shown) {
                text << "mask at " << x << "," << y;
                *why = text.str();
                return false;
            }
            if (!shown) continue;
            const uint32_t rgb = argb & 0xFFFFFF;  // opaque: premultiplied is plain
            const bool same = shape.shapeEncoding == viewer::EncodingCursorWithMask
                                  ? shape.values[size_t(y) * cursor.width + x] == ExpectedValue(rgb, format)
                                  : shape.Rgb(x, y) == rgb;
            if (!same) {
                text << "pixel at " << x << "," << y << ": " << std::hex << shape.Rgb(x, y) << " for " << rgb;
                *why = text.str();
                return false;
            }
        }
    return true;
}

class CursorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start(Width, Height, 24));
        m_display = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        int eventBase = 0, errorBase = 0;
        ASSERT_TRUE(XFixesQueryExtension(m_display, &eventBase, &errorBase));
        Fill(White, 0, 0, Width, Height);
        SetRootCursor(0xC04080, 0x2080C0, 3, 5);
        Warp(100, 100);
        ASSERT_NO_FATAL_FAILURE(StartOpenQuirn(m_x.Name(), m_quirn, m_port, "", 9));
    }
    void TearDown() override {
        if (m_quirn && m_quirn->Running()) m_quirn->Stop(20000);
        if (m_display) {
            for (Cursor cursor : m_cursors) XFreeCursor(m_display, cursor);
            XCloseDisplay(m_display);
        }
    }

    void Fill(uint32_t rgb, int x, int y, int width, int height) {
        GC gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        XSetForeground(m_display, gc, rgb);  // 24-bit TrueColor: the value is the colour
        XFillRectangle(m_display, DefaultRootWindow(m_display), gc, x, y, unsigned(width), unsigned(height));
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }
    void Warp(int x, int y) {
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, x, y);
        XSync(m_display, False);
    }
    // A 16 x 16 two-colour cursor: a frame in the background colour around
    // a foreground cross, the corners left out.
    void SetRootCursor(uint32_t foreground, uint32_t background, int hotX, int hotY) {
        unsigned char source[32] = {}, mask[32] = {};
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const bool corner = (x < 2 || x > 13) && (y < 2 || y > 13);
                const bool cross = x == 7 || x == 8 || y == 7 || y == 8;
                if (!corner) mask[y * 2 + x / 8] |= uint8_t(1 << (x % 8));
                if (cross) source[y * 2 + x / 8] |= uint8_t(1 << (x % 8));
            }
        Window root = DefaultRootWindow(m_display);
        Pixmap sourceMap = XCreateBitmapFromData(m_display, root, reinterpret_cast<char*>(source), 16, 16);
        Pixmap maskMap = XCreateBitmapFromData(m_display, root, reinterpret_cast<char*>(mask), 16, 16);
        XColor fg{}, bg{};
        fg.red = uint16_t((foreground >> 16) * 257), fg.green = uint16_t((foreground >> 8 & 0xFF) * 257),
        fg.blue = uint16_t((foreground & 0xFF) * 257);
        bg.red = uint16_t((background >> 16) * 257), bg.green = uint16_t((background >> 8 & 0xFF) * 257),
        bg.blue = uint16_t((background & 0xFF) * 257);
        const Cursor cursor = XCreatePixmapCursor(m_display, sourceMap, maskMap, &fg, &bg, unsigned(hotX), unsigned(hotY));
        XFreePixmap(m_display, sourceMap);
        XFreePixmap(m_display, maskMap);
        XDefineCursor(m_display, root, cursor);
        XSync(m_display, False);
        m_cursors.push_back(cursor);
    }

    std::unique_ptr<TestViewer> Connect(const PixelFormat& format, const std::vector<int32_t>& encodings) {
        auto client = std::make_unique<TestViewer>();
        if (client->Connect("127.0.0.1", m_port) && client->Handshake(TestViewer::Options()) &&
            client->SetPixelFormat(format) && client->SetEncodings(encodings) && client->RequestFullUpdate(false) &&
            client->WaitForUpdate(10000))
            return client;
        ADD_FAILURE() << "viewer: " << client->Error() << "\n" << m_quirn->Output();
        return nullptr;
    }

    // Whether the viewer's picture shows the cursor image with its hot spot
    // at (x, y): every opaque pixel of the image inside the screen.
    static bool ShowsCursorAt(const TestViewer& client, const XCursorImage& cursor, int x, int y) {
        for (int row = 0; row < cursor.height; ++row)
            for (int column = 0; column < cursor.width; ++column) {
                const int px = x - cursor.hotX + column, py = y - cursor.hotY + row;
                const uint32_t argb = cursor.argb[size_t(row) * cursor.width + column];
                if (px < 0 || py < 0 || px >= Width || py >= Height || (argb >> 24) != 255) continue;
                if (client.Decoder().Rgb(px, py) != (argb & 0xFFFFFF)) return false;
            }
        return true;
    }
    // The viewer's whole picture is white but for the rectangle given.
    static bool WhiteBut(const TestViewer& client, uint32_t rgb, int x1, int y1, int x2, int y2, std::string* where) {
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) {
                const bool inside = x >= x1 && x < x2 && y >= y1 && y < y2;
                const uint32_t seen = client.Decoder().Rgb(x, y);
                if (seen != (inside ? rgb : White)) {
                    std::ostringstream text;
                    text << "(" << x << "," << y << ") " << std::hex << seen;
                    *where = text.str();
                    return false;
                }
            }
        return true;
    }
    static uint64_t PictureRectangles(const TestViewer& client) {
        uint64_t count = 0;
        for (const auto& [encoding, rectangles] : client.Stats().rectanglesByEncoding)
            if (!ViewerPointer::IsPointerEncoding(encoding)) count += rectangles;
        return count;
    }

    XvfbServer m_x;
    Display* m_display = nullptr;
    std::vector<Cursor> m_cursors;
    int m_port = 0;
    std::unique_ptr<QuirnProcess> m_quirn;
};

TEST_F(CursorTest, ShapeEqualsTheXCursorInEveryFormatAndOnlyTheOldViewerSeesItDrawn) {
    auto old = Connect(viewerFormats[0].format, {viewer::EncodingRaw});
    ASSERT_TRUE(old);
    std::vector<std::unique_ptr<TestViewer>> drawing;
    for (const ViewerFormat& format : viewerFormats) {
        drawing.push_back(Connect(format.format, {viewer::EncodingZRLE, viewer::EncodingCursorWithMask,
                                                  viewer::EncodingTwoColourCursor, viewer::EncodingPointerPosition}));
        ASSERT_TRUE(drawing.back()) << format.name;
    }
    const XCursorImage cursor = CurrentCursor(m_display);
    ASSERT_EQ(cursor.width, 16);
    for (size_t i = 0; i < drawing.size(); ++i) {
        std::string why;
        TestViewer& client = *drawing[i];
        EXPECT_TRUE(client.UpdateUntil(
            [&] { return client.Pointer().shapes > 0 && ShapeMatches(client.Pointer(), cursor, viewerFormats[i].format, &why); },
            10000))
            << viewerFormats[i].name << ": " << why << client.Error();
        EXPECT_EQ(client.Pointer().shapeEncoding, viewer::EncodingCursorWithMask) << viewerFormats[i].name;
        EXPECT_TRUE(client.UpdateUntil([&] { return client.Pointer().x == 100 && client.Pointer().y == 100; }, 10000))
            << viewerFormats[i].name << ": position " << client.Pointer().x << "," << client.Pointer().y;
    }
    EXPECT_TRUE(old->UpdateUntil([&] { return ShowsCursorAt(*old, cursor, 100, 100); }, 10000)) << old->Error();
    EXPECT_EQ(old->Pointer().shapes, 0u);

    // A change elsewhere reaches each viewer after the pointer was drawn
    // for the old one: their pictures hold it and no pointer at all.
    Fill(0x00FF00, 200, 20, 30, 30);
    for (size_t i = 0; i < drawing.size(); ++i) {
        std::string where;
        EXPECT_TRUE(drawing[i]->UpdateUntil([&] { return drawing[i]->Decoder().Rgb(210, 30) == 0x00FF00; }, 10000));
        EXPECT_TRUE(WhiteBut(*drawing[i], 0x00FF00, 200, 20, 230, 50, &where)) << viewerFormats[i].name << ": " << where;
    }
    EXPECT_TRUE(old->UpdateUntil([&] { return old->Decoder().Rgb(210, 30) == 0x00FF00; }, 10000));
    EXPECT_TRUE(ShowsCursorAt(*old, cursor, 100, 100));
}

TEST_F(CursorTest, MovesArriveAsPositionsWithNoPicture) {
    auto old = Connect(viewerFormats[0].format, {viewer::EncodingRaw});
    auto own = Connect(viewerFormats[0].format, {viewer::EncodingRaw, viewer::EncodingCursorWithMask,
                                                 viewer::EncodingPointerPosition});
    ASSERT_TRUE(old && own);
    const XCursorImage cursor = CurrentCursor(m_display);
    ASSERT_TRUE(own->UpdateUntil([&] { return own->Pointer().shapes > 0 && own->Pointer().x == 100; }, 10000));
    // Once a change made after the viewer took over the pointer has reached
    // it, so has the picture without the pointer.
    Fill(0x00FF00, 10, 10, 4, 4);
    ASSERT_TRUE(own->UpdateUntil([&] { return own->Decoder().Rgb(10, 10) == 0x00FF00; }, 10000));
    Fill(White, 10, 10, 4, 4);
    ASSERT_TRUE(own->UpdateUntil([&] { return own->Decoder().Rgb(10, 10) == White; }, 10000));
    const uint64_t pictures = PictureRectangles(*own);
    for (int step = 1; step <= 5; ++step) {
        const int x = 100 + step * 30, y = 100 + step * 10;
        Warp(x, y);
        EXPECT_TRUE(own->UpdateUntil([&] { return own->Pointer().x == x && own->Pointer().y == y; }, 10000))
            << "step " << step << ": " << own->Pointer().x << "," << own->Pointer().y << " " << own->Error();
        EXPECT_TRUE(old->UpdateUntil([&] { return ShowsCursorAt(*old, cursor, x, y); }, 10000)) << "step " << step;
    }
    EXPECT_EQ(PictureRectangles(*own), pictures) << "a move sent the viewer that draws the pointer a picture";
    std::string where;
    EXPECT_TRUE(WhiteBut(*own, White, 0, 0, 0, 0, &where)) << where;
    // The old place was restored for the old viewer.
    for (int y = 95; y < 111; ++y)
        for (int x = 97; x < 113; ++x) ASSERT_EQ(old->Decoder().Rgb(x, y), White) << x << "," << y;
}

TEST_F(CursorTest, ANewXCursorArrivesAsANewShape) {
    auto own = Connect(viewerFormats[2].format, {viewer::EncodingHextile, viewer::EncodingCursorWithMask});
    auto twoColour = Connect(viewerFormats[0].format, {viewer::EncodingRaw, viewer::EncodingTwoColourCursor});
    ASSERT_TRUE(own && twoColour);
    ASSERT_TRUE(own->UpdateUntil([&] { return own->Pointer().shapes > 0; }, 10000));
    ASSERT_TRUE(twoColour->UpdateUntil([&] { return twoColour->Pointer().shapes > 0; }, 10000));
    SetRootCursor(0x000000, 0xFFFFFF, 8, 8);
    const XCursorImage cursor = CurrentCursor(m_display);
    ASSERT_EQ(cursor.hotX, 8);
    std::string why;
    EXPECT_TRUE(own->UpdateUntil([&] { return ShapeMatches(own->Pointer(), cursor, viewerFormats[2].format, &why); },
                                 10000))
        << why << own->Error();
    EXPECT_TRUE(twoColour->UpdateUntil(
        [&] { return ShapeMatches(twoColour->Pointer(), cursor, viewerFormats[0].format, &why); }, 10000))
        << why << twoColour->Error();
    EXPECT_EQ(twoColour->Pointer().shapeEncoding, viewer::EncodingTwoColourCursor);
    // A viewer that lists the shape no more gets the pointer drawn again.
    ASSERT_TRUE(own->SetEncodings({viewer::EncodingHextile}));
    EXPECT_TRUE(own->UpdateUntil([&] { return ShowsCursorAt(*own, cursor, 100, 100); }, 10000)) << own->Error();
}

// Lists that flip between drawing the pointer and not, long lists full of
// the pointer's numbers, a pointer event far off the screen and a viewer
// that takes the pointer and then stops reading: the old viewer sees the
// pointer drawn throughout, and the flipping viewer ends with a good shape.
TEST_F(CursorTest, FlippingListsAndAViewerThatStopsReadingHarmNoOne) {
    auto old = Connect(viewerFormats[0].format, {viewer::EncodingRaw});
    auto flipping = Connect(viewerFormats[2].format, {viewer::EncodingRaw});
    auto stalled = std::make_unique<TestViewer>();
    stalled->SetReceiveBuffer(4096);
    ASSERT_TRUE(old && flipping);
    ASSERT_TRUE(stalled->Connect("127.0.0.1", m_port) && stalled->Handshake(TestViewer::Options()) &&
                stalled->SetEncodings({viewer::EncodingRaw, viewer::EncodingCursorWithMask,
                                       viewer::EncodingPointerPosition}));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(stalled->RequestFullUpdate(false));
    std::vector<int32_t> crowded;
    for (int i = 0; i < 3000; ++i)
        crowded.push_back(i % 4 == 0 ? viewer::EncodingTwoColourCursor : i % 4 == 1 ? viewer::EncodingPointerPosition
                                                                                    : -1000 - i);
    crowded.push_back(viewer::EncodingRaw);
    for (int round = 0; round < 40; ++round) {
        ASSERT_TRUE(flipping->SetEncodings(round % 2 ? crowded : std::vector<int32_t>{viewer::EncodingRaw}));
        ASSERT_TRUE(flipping->PointerEvent(0, round % 3 ? 65535 : 150, round % 3 ? 65535 : 100));
        ASSERT_TRUE(flipping->RequestFullUpdate(true));
        Warp(100 + round, 100);
    }
    // The last move comes from the viewer too, so that it follows its others;
    // the shape with a mask is named by this list alone.
    ASSERT_TRUE(flipping->SetEncodings({viewer::EncodingRaw, viewer::EncodingCursorWithMask}));
    ASSERT_TRUE(flipping->PointerEvent(0, 100, 100));
    const XCursorImage cursor = CurrentCursor(m_display);
    std::string why;
    EXPECT_TRUE(flipping->UpdateUntil(
        [&] {
            return flipping->Pointer().shapeEncoding == viewer::EncodingCursorWithMask &&
                   ShapeMatches(flipping->Pointer(), cursor, viewerFormats[2].format, &why);
        },
        10000))
        << why << flipping->Error();
    Fill(0x00FF00, 200, 20, 30, 30);
    EXPECT_TRUE(flipping->UpdateUntil([&] { return flipping->Decoder().Rgb(210, 30) == 0x00FF00; }, 10000));
    EXPECT_TRUE(WhiteBut(*flipping, 0x00FF00, 200, 20, 230, 50, &why)) << why;
    EXPECT_TRUE(old->UpdateUntil([&] { return old->Decoder().Rgb(210, 30) == 0x00FF00; }, 10000)) << old->Error();
    EXPECT_TRUE(old->UpdateUntil([&] { return ShowsCursorAt(*old, cursor, 100, 100); }, 10000)) << old->Error();
    EXPECT_TRUE(m_quirn->Running());
}

}  // namespace

// What a viewer sees of the real X screen: each test starts its own Xvfb and
// quirn and compares our test viewer's framebuffer with the screen read back
// through X, for every screen depth and viewer pixel format, after drawing,
// window moves (as copies or as pixels), scrolling (as copies), pointer moves,
// with several viewers, with a viewer that never reads, and when the X server
// goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/openquirn.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/textlines.h"
#include "tests/support/viewerformats.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using viewer::PixelFormat;
using viewer::TestViewer;

struct Rect {
    int x1, y1, x2, y2;
};

constexpr int Width = 320;
constexpr int Height = 240;

using testsupport::TrueColour;
using testsupport::ViewerFormat;

const ViewerFormat viewerFormats[] = {
    {"32 LE", TrueColour(32, false, 255, 255, 255, 16, 8, 0)},
    {"32 BE", TrueColour(32, true, 255, 255, 255, 16, 8, 0)},
    {"16 LE 565", TrueColour(16, false, 31, 63, 31, 11, 5, 0)},
    {"16 BE 565", TrueColour(16, true, 31, 63, 31, 11, 5, 0)},
    {"8 BGR233", TrueColour(8, false, 7, 7, 3, 0, 3, 6)},
    {"8 colour map", [] {
         PixelFormat format;
         format.bitsPerPixel = 8, format.depth = 8, format.trueColour = 0;
         format.redMax = format.greenMax = format.blueMax = 0;
         format.redShift = format.greenShift = format.blueShift = 0;
         return format;
     }()},
};

// The screen as X itself reports it: 0x00RRGGBB per pixel.
class ScreenPicture {
public:
    explicit ScreenPicture(Display* display) {
        XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, Width, Height, AllPlanes, ZPixmap);
        if (!image) return;
        Visual* visual = DefaultVisual(display, 0);
        const bool palette = visual->c_class != TrueColor && visual->c_class != DirectColor;
        std::vector<uint32_t> colours;
        if (palette) {
            std::vector<XColor> cells(size_t(visual->map_entries));
            for (size_t i = 0; i < cells.size(); ++i) cells[i].pixel = i;
            XQueryColors(display, DefaultColormap(display, 0), cells.data(), int(cells.size()));
            for (const XColor& cell : cells)
                colours.push_back(uint32_t(cell.red >> 8) << 16 | uint32_t(cell.green >> 8) << 8 | (cell.blue >> 8));
        }
        m_palette = palette;
        m_masks[0] = image->red_mask, m_masks[1] = image->green_mask, m_masks[2] = image->blue_mask;
        m_rgb.resize(size_t(Width) * Height);
        m_index.resize(m_rgb.size());
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) {
                const unsigned long pixel = XGetPixel(image, x, y);
                m_index[size_t(y) * Width + x] = uint32_t(pixel);
                m_rgb[size_t(y) * Width + x] =
                    palette ? colours[pixel] : Scale(pixel, image->red_mask) << 16 | Scale(pixel, image->green_mask) << 8 |
                                                   Scale(pixel, image->blue_mask);
            }
        XDestroyImage(image);
        m_valid = true;
    }
    bool Valid() const { return m_valid; }
    uint32_t Rgb(int x, int y) const { return m_rgb[size_t(y) * Width + x]; }
    uint32_t Index(int x, int y) const { return m_index[size_t(y) * Width + x]; }

    // What a viewer in this format must show for the pixel, exactly: each
    // channel as the screen holds it (its own bits, or the colour map's 8),
    // scaled with rounding to the viewer's maximum (the BGR233 stand-in for
    // a colour-map viewer of a true-colour screen) and read back to 8 bits.
    uint32_t Expected(int x, int y, const PixelFormat& viewer) const {
        const uint32_t rgb = Rgb(x, y), pixel = Index(x, y);
        const int viewerMax[3] = {viewer.trueColour ? viewer.redMax : m_palette ? 255 : 7,
                                  viewer.trueColour ? viewer.greenMax : m_palette ? 255 : 7,
                                  viewer.trueColour ? viewer.blueMax : m_palette ? 255 : 3};
        uint32_t expected = 0;
        for (int channel = 0; channel < 3; ++channel) {
            uint64_t value, max;
            if (m_palette) {
                value = (rgb >> (16 - 8 * channel)) & 0xFF, max = 255;
            } else {
                const int shift = __builtin_ctzl(m_masks[channel]);
                value = (pixel & m_masks[channel]) >> shift, max = m_masks[channel] >> shift;
            }
            const uint64_t out = uint64_t(viewerMax[channel]);
            const uint64_t scaled = (value * out + max / 2) / max;
            // The viewer reads its own channels back with rounding; the
            // BGR233 colour map's entries are v * 255 / max rounded down.
            const uint64_t readBack = viewer.trueColour || m_palette ? (scaled * 255 + out / 2) / out : scaled * 255 / out;
            expected |= uint32_t(readBack) << (16 - 8 * channel);
        }
        return expected;
    }

private:
    static uint32_t Scale(unsigned long pixel, unsigned long mask) {
        const int shift = __builtin_ctzl(mask);
        const unsigned long max = mask >> shift;
        return uint32_t((((pixel & mask) >> shift) * 255 + max / 2) / max);
    }
    bool m_valid = false;
    bool m_palette = false;
    unsigned long m_masks[3] = {};
    std::vector<uint32_t> m_rgb;
    std::vector<uint32_t> m_index;
};

// Every viewer pixel is exactly what its format makes of the screen pixel.
// Pixels inside `skip` (the pointer) are not compared.
bool Matches(const TestViewer& client, const ScreenPicture& screen, const Rect& skip, std::string* where) {
    const viewer::RfbDecoder& decoder = client.Decoder();
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x) {
            if (x >= skip.x1 && x < skip.x2 && y >= skip.y1 && y < skip.y2) continue;
            const uint32_t seen = decoder.Rgb(x, y), expected = screen.Expected(x, y, decoder.Format());
            if (seen != expected) {
                if (where) {
                    std::ostringstream text;
                    text << "(" << x << "," << y << ") viewer " << std::hex << seen << " expected " << expected
                         << " screen " << screen.Rgb(x, y);
                    *where = text.str();
                }
                return false;
            }
        }
    return true;
}

class UpdateTest : public ::testing::Test {
protected:
    void StartX(int depth) {
        ASSERT_TRUE(m_x.Start(Width, Height, depth));
        m_display = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        m_depth = depth;
        // Park the pointer in the corner, out of the compared picture.
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, Width - 1, Height - 1);
        PaintPattern();
    }
    void StartQuirn(const std::string& extra = "") {
        ASSERT_NO_FATAL_FAILURE(StartOpenQuirn(m_x.Name(), m_quirn, m_port, extra));
    }
    void TearDown() override {
        if (m_quirn && m_quirn->Running()) m_quirn->Stop(20000);
        if (m_display && m_x.Running()) XCloseDisplay(m_display);
    }

    std::unique_ptr<TestViewer> Connect(const PixelFormat& format, std::vector<int32_t> encodings) {
        auto client = std::make_unique<TestViewer>();
        if (client->Connect("127.0.0.1", m_port) && client->Handshake(TestViewer::Options()) &&
            client->SetPixelFormat(format) && client->SetEncodings(encodings))
            return client;
        ADD_FAILURE() << "viewer: " << client->Error() << "\n" << m_quirn->Output();
        return nullptr;
    }
    // A connected viewer whose first full update request has been answered.
    std::unique_ptr<TestViewer> ConnectUpdated(const PixelFormat& format, std::vector<int32_t> encodings) {
        auto client = Connect(format, std::move(encodings));
        if (client && !(client->RequestFullUpdate(false) && client->WaitForUpdate(10000))) {
            ADD_FAILURE() << "first update: " << client->Error();
            return nullptr;
        }
        return client;
    }

    unsigned long Colour(uint32_t rgb) {
        if (m_depth != 8) {
            Visual* visual = DefaultVisual(m_display, 0);
            auto place = [](uint32_t value, unsigned long mask) {
                const int shift = __builtin_ctzl(mask);
                return ((value * (mask >> shift) + 127) / 255) << shift;
            };
            return place(rgb >> 16, visual->red_mask) | place((rgb >> 8) & 0xFF, visual->green_mask) |
                   place(rgb & 0xFF, visual->blue_mask);
        }
        XColor cell{};
        cell.red = uint16_t((rgb >> 16) * 257), cell.green = uint16_t(((rgb >> 8) & 0xFF) * 257),
        cell.blue = uint16_t((rgb & 0xFF) * 257);
        XAllocColor(m_display, DefaultColormap(m_display, 0), &cell);
        return cell.pixel;
    }
    void Fill(Drawable target, uint32_t rgb, int x, int y, int width, int height) {
        GC gc = XCreateGC(m_display, target, 0, nullptr);
        XSetForeground(m_display, gc, Colour(rgb));
        XFillRectangle(m_display, target, gc, x, y, unsigned(width), unsigned(height));
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }
    void PaintPattern() {
        const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xFFFFFF, 0x808080,
                                    0x804020, 0x2080C0, 0x40C040, 0xC04080};
        for (int i = 0; i < 12; ++i) Fill(DefaultRootWindow(m_display), colours[i], i * 27, 0, 27, Height);
        Fill(DefaultRootWindow(m_display), 0x102030, 20, 100, 200, 40);
    }
    // The pointer's corner is left out of every comparison.
    static Rect PointerCorner() { return Rect(Width - 40, Height - 40, Width, Height); }

    bool ConvergesWithin(TestViewer& client, int requests, std::string* where, int* used = nullptr) {
        for (int request = 0; request <= requests; ++request) {
            ScreenPicture screen(m_display);
            if (Matches(client, screen, PointerCorner(), where)) {
                if (used) *used = request;
                return true;
            }
            if (!client.RequestFullUpdate(true) || !client.WaitForUpdate(5000)) {
                if (where) *where = client.Error();
                return false;
            }
        }
        return false;
    }

    // The desktop starts out holding the whole screen as changed and reads
    // it for the first incremental update; after this one, whatever a viewer
    // sees has reached the desktop as a change notice. Its reads are logged
    // by the time it arrives, and no request is left outstanding.
    bool TakeInHeldChanges(TestViewer& client) {
        Fill(DefaultRootWindow(m_display), 0xFF8000, 250, 10, 8, 8);
        if (client.RequestFullUpdate(true) && client.WaitForUpdate(5000)) return true;
        ADD_FAILURE() << client.Error();
        return false;
    }
    // Screen reads logged by the desktop at the tracing level after `from`
    // (a length of the log).
    size_t ScreenReadsSince(size_t from) const {
        const std::string log = m_quirn->Log();
        size_t count = 0;
        for (size_t at = log.find("zebdesktop : screen read ", from); at != std::string::npos;
             at = log.find("zebdesktop : screen read ", at + 1))
            ++count;
        return count;
    }
    // Waits until the desktop traces, after `from`, that it holds changes
    // covering `area` and keeps them because no viewer waits.
    bool WaitForKeptChanges(size_t from, const Rect& area) const {
        const std::string prefix = "zebdesktop : no viewer waiting, changes kept in ";
        for (int waited = 0; waited < 10000; waited += 20) {
            const std::string log = m_quirn->Log();
            for (size_t at = log.find(prefix, from); at != std::string::npos; at = log.find(prefix, at + 1)) {
                Rect kept{};
                if (sscanf(log.c_str() + at + prefix.size(), "%d,%d-%d,%d", &kept.x1, &kept.y1, &kept.x2, &kept.y2) ==
                        4 &&
                    kept.x1 <= area.x1 && kept.y1 <= area.y1 && kept.x2 >= area.x2 && kept.y2 >= area.y2)
                    return true;
            }
            usleep(20000);
        }
        return false;
    }

    // A window of the root by its name, viewable when asked; 0 when none
    // within ten seconds.
    Window WaitForTopLevel(const std::string& name, bool viewable) {
        for (int waited = 0; waited < 10000; waited += 20) {
            Window rootReturn = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            Window found = 0;
            if (XQueryTree(m_display, DefaultRootWindow(m_display), &rootReturn, &parent, &children, &count)) {
                for (unsigned i = 0; i < count && found == 0; ++i) {
                    char* title = nullptr;
                    XWindowAttributes attributes{};
                    if (XFetchName(m_display, children[i], &title) && title && name == title &&
                        (!viewable ||
                         (XGetWindowAttributes(m_display, children[i], &attributes) &&
                          attributes.map_state == IsViewable)))
                        found = children[i];
                    if (title) XFree(title);
                }
                if (children) XFree(children);
            }
            if (found != 0) return found;
            usleep(20000);
        }
        return 0;
    }

    XvfbServer m_x;
    Display* m_display = nullptr;
    int m_depth = 24;
    int m_port = 0;
    std::unique_ptr<QuirnProcess> m_quirn;
};

class FirstUpdateTest : public UpdateTest, public ::testing::WithParamInterface<int> {};

TEST_P(FirstUpdateTest, FirstFullUpdateEqualsTheScreenForEveryViewerFormat) {
    StartX(GetParam());
    StartQuirn();
    for (const ViewerFormat& entry : viewerFormats) {
        SCOPED_TRACE(entry.name);
        auto client = Connect(entry.format, {viewer::EncodingHextile, viewer::EncodingRaw});
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->RequestFullUpdate(false));
        ASSERT_TRUE(client->WaitForUpdate(10000)) << client->Error();
        if (!entry.format.trueColour) {
            EXPECT_GE(client->Stats().colourMapMessages, 1u);
        }
        ScreenPicture screen(m_display);
        ASSERT_TRUE(screen.Valid());
        std::string where;
        EXPECT_TRUE(Matches(*client, screen, PointerCorner(), &where)) << where;
        if (!entry.format.trueColour && GetParam() == 8) {
            // Colour map on a colour-map screen: the screen's own indices.
            EXPECT_EQ(client->Decoder().Pixel(5, 5), screen.Index(5, 5));
            EXPECT_EQ(client->Decoder().Pixel(300, 120), screen.Index(300, 120));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ScreenDepths, FirstUpdateTest, ::testing::Values(24, 16, 8),
                         [](const ::testing::TestParamInfo<int>& info) { return "Depth" + std::to_string(info.param); });

// A viewer that keeps the format of ServerInit (it sends no SetPixelFormat)
// must be able to read the pixels as they come: the very values the X screen
// holds, in every encoding, and on a colour-map screen the map comes first.
// Its offer of pseudo-encodings and the unset format leave no error lines.
TEST_P(FirstUpdateTest, ViewerKeepingTheServerFormatDecodesTheScreenExactly) {
    StartX(GetParam());
    StartQuirn();
    const int32_t encodings[] = {viewer::EncodingRaw, viewer::EncodingRRE, viewer::EncodingCoRRE,
                                 viewer::EncodingHextile, viewer::EncodingZRLE, viewer::EncodingTight};
    const int32_t pseudoEncodings[] = {-239, -223, -224, -258};
    for (const int32_t encoding : encodings) {
        SCOPED_TRACE("encoding " + std::to_string(encoding));
        TestViewer client;
        ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
        ASSERT_TRUE(client.Handshake(TestViewer::Options())) << client.Error();
        const PixelFormat announced = client.Result().serverFormat;
        EXPECT_EQ(announced.bitsPerPixel, GetParam() == 24 ? 32 : GetParam());
        EXPECT_EQ(announced.depth, GetParam());
        EXPECT_EQ(announced.trueColour != 0, GetParam() != 8);
        std::vector<int32_t> offer = {pseudoEncodings[0], encoding, pseudoEncodings[1]};
        offer.insert(offer.end(), std::begin(pseudoEncodings) + 2, std::end(pseudoEncodings));
        ASSERT_TRUE(client.SetEncodings(offer));
        ASSERT_TRUE(client.RequestFullUpdate(false));
        TestViewer::Message first{};  // (Xlib's None macro hides the enumerator)
        ASSERT_TRUE(client.ReadMessage(10000, &first)) << client.Error();
        if (GetParam() == 8) {
            EXPECT_EQ(first, TestViewer::Message::SetColourMapEntries);
            ASSERT_TRUE(client.WaitForUpdate(10000)) << client.Error();
        } else {
            EXPECT_EQ(first, TestViewer::Message::FramebufferUpdate);
        }
        EXPECT_EQ(client.Stats().rectanglesByEncoding.count(encoding), 1u);
        ScreenPicture screen(m_display);
        ASSERT_TRUE(screen.Valid());
        const Rect pointer = PointerCorner();
        int wrong = 0;
        std::string where;
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) {
                if (x >= pointer.x1 && y >= pointer.y1) continue;
                if (client.Decoder().Pixel(x, y) == screen.Index(x, y)) continue;
                if (wrong++ == 0)
                    where = "(" + std::to_string(x) + "," + std::to_string(y) + ") viewer " +
                            std::to_string(client.Decoder().Pixel(x, y)) + " screen " +
                            std::to_string(screen.Index(x, y));
            }
        EXPECT_EQ(wrong, 0) << where;
        if (GetParam() == 8) {
            std::string colours;
            EXPECT_TRUE(Matches(client, screen, pointer, &colours)) << colours;
        }
    }
    const std::string log = m_quirn->Log();
    EXPECT_EQ(log.find("supported remotely"), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown encoder requested"), std::string::npos) << log;
    size_t pseudoLines = 0;
    for (size_t at = log.find("zebclient : pseudo-encodings ignored: -224\n"); at != std::string::npos;
         at = log.find("zebclient : pseudo-encodings ignored:", at + 1))
        ++pseudoLines;
    EXPECT_EQ(pseudoLines, std::size(encodings)) << "once per connection";
}

TEST_F(UpdateTest, DrawingConvergesAndOnlyChangedBlocksAreSent) {
    StartX(24);
    StartQuirn();
    auto client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingRaw});
    ASSERT_TRUE(client);
    std::string where;
    ASSERT_TRUE(ConvergesWithin(*client, 10, &where)) << where;

    // A 40 x 20 rectangle inside one 64 x 64 area: at most four blocks' worth.
    Fill(DefaultRootWindow(m_display), 0x123456, 100, 40, 40, 20);
    int64_t area = 0;
    int used = 0;
    for (int request = 0; request < 10 && !Matches(*client, ScreenPicture(m_display), PointerCorner(), &where);
         ++request, ++used) {
        ASSERT_TRUE(client->RequestFullUpdate(true) && client->WaitForUpdate(5000)) << client->Error();
        for (const auto& rect : client->Stats().lastRectangles) area += int64_t(rect.width) * rect.height;
    }
    EXPECT_TRUE(Matches(*client, ScreenPicture(m_display), PointerCorner(), &where)) << where;
    EXPECT_LE(used, 5);
    EXPECT_GT(area, 0);
    EXPECT_LE(area, 4 * 32 * 32) << "more than the changed blocks were sent";
}

TEST_F(UpdateTest, TerminalOutputConverges) {
    StartX(24);
    StartQuirn();
    auto client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingZRLE, viewer::EncodingRaw});
    ASSERT_TRUE(client);
    ASSERT_TRUE(TakeInHeldChanges(*client));
    // The shell writes once the terminal's window is on screen, and names the
    // window last: xterm draws in the order it parses (jump scroll off), so
    // once the new name is set every line has been drawn.
    const std::string go = m_quirn->Home() + "/terminal-go";
    const pid_t terminal =
        SpawnProgram({"xterm", "+j", "-T", "quirn-terminal", "-geometry", "40x10+10+10", "-e", "sh", "-c",
                      "while [ ! -e \"$1\" ]; do sleep 0.05; done; for i in 1 2 3 4 5 6 7 8; do echo line $i; done; "
                      "printf '\\033]2;quirn-terminal-done\\007'; sleep 30",
                      "sh", go},
                     {"DISPLAY=" + m_x.Name()});
    ASSERT_GT(terminal, 0);
    const Window window = WaitForTopLevel("quirn-terminal", true);
    bool drawn = false;
    if (window != 0) {
        std::ofstream(go).put('\n');
        drawn = WaitForTopLevel("quirn-terminal-done", false) == window;
    }
    std::string where;
    const bool converged = drawn && ConvergesWithin(*client, 10, &where);
    kill(terminal, SIGKILL);
    WaitProgram(terminal, 5000);
    ASSERT_NE(window, 0u) << "the terminal's window never appeared";
    ASSERT_TRUE(drawn) << "the terminal never finished its output";
    EXPECT_TRUE(converged) << where;
}

// Changes are heard of only through X's damage reports here (no polling):
// a drawing whose report went missing would never reach the viewer, which
// must end with the exact screen. Drawn without a wait for X in between, so
// that the reports come in bursts and while the desktop reads the screen.
class DamageTest : public UpdateTest {
protected:
    void SetUp() override {
        StartX(24);
        StartQuirn("PollUnderCursor=0\nPollForeground=0\nPollFullScreen=0\n");
        m_client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingZRLE, viewer::EncodingRaw});
        ASSERT_TRUE(m_client);
        std::string where;
        ASSERT_TRUE(ConvergesWithin(*m_client, 10, &where)) << where;
    }
    // Paints cells first, first + step, ... of a grid of 8 x 8 cells over
    // the screen (the pointer's corner left alone), each once, in a colour
    // of its own, each waited for so that X reports it on its own: a lost
    // report leaves its cell unseen.
    static void PaintCells(Display* display, int first, int step, uint32_t tint) {
        constexpr int cell = 8, columns = (Width - 40) / cell, rows = Height / cell;
        GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
        for (int index = first; index < columns * rows; index += step) {
            XSetForeground(display, gc, (uint32_t(index) * 0x9E3779u ^ tint) & 0xFFFFFF);
            XFillRectangle(display, DefaultRootWindow(display), gc, index % columns * cell, index / columns * cell, cell,
                           cell);
            XSync(display, False);
        }
        XFreeGC(display, gc);
    }
    // Keeps a request outstanding and answers updates until `done`.
    void Watch(const std::atomic<bool>& done) {
        while (!done) {
            if (!m_client->RequestFullUpdate(true)) return;
            m_client->WaitForUpdate(200);
        }
    }
    void ExpectExactScreen() {
        std::string where;
        EXPECT_TRUE(ConvergesWithin(*m_client, 10, &where)) << where;
    }

    std::unique_ptr<TestViewer> m_client;
};

TEST_F(DamageTest, ABurstOfSmallChangesArrivesExactly) {
    std::atomic<bool> done{false};
    std::thread painter([&] {
        PaintCells(m_display, 0, 1, 0x5A5A5A);
        done = true;
    });
    Watch(done);
    painter.join();
    ExpectExactScreen();
}

TEST_F(DamageTest, ChangesFromTwoClientsAtOnceArriveExactly) {
    Display* other = XOpenDisplay(m_x.Name().c_str());
    ASSERT_NE(other, nullptr);
    std::atomic<int> finished{0};
    std::atomic<bool> done{false};
    std::thread first([&] {
        PaintCells(m_display, 0, 2, 0x123456);
        if (++finished == 2) done = true;
    });
    std::thread second([&] {
        PaintCells(other, 1, 2, 0x654321);
        if (++finished == 2) done = true;
    });
    Watch(done);
    first.join();
    second.join();
    XCloseDisplay(other);
    ExpectExactScreen();
}

// One place painted over and over while the viewer's updates read it: the
// last colour must be the one the viewer ends with, whichever paint a read
// came between.
TEST_F(DamageTest, RepaintsOfOnePlaceDuringReadsEndWithTheLast) {
    std::atomic<bool> done{false};
    std::thread painter([&] {
        GC gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        for (uint32_t i = 1; i <= 2000; ++i) {
            XSetForeground(m_display, gc, 0x010307u * i & 0xFFFFFF);
            XFillRectangle(m_display, DefaultRootWindow(m_display), gc, 60, 50, 120, 90);
            if (i % 4 == 0) XSync(m_display, False);
        }
        XFreeGC(m_display, gc);
        XSync(m_display, False);
        done = true;
    });
    Watch(done);
    painter.join();
    ExpectExactScreen();
}

class WindowMoveTest : public UpdateTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowMoveTest, MovingTheActiveWindow) {
    const bool copyRect = GetParam();
    StartX(24);
    const Window root = DefaultRootWindow(m_display);
    const Window window = XCreateSimpleWindow(m_display, root, 40, 50, 120, 80, 0, 0, Colour(0x336699));
    XMapWindow(m_display, window);
    XSync(m_display, False);
    for (int i = 0; i < 6; ++i) Fill(window, 0x201000u * uint32_t(i + 1), i * 20, 0, 20, 80);
    const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
    XChangeProperty(m_display, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(m_display, False);
    StartQuirn();
    std::vector<int32_t> encodings{viewer::EncodingRaw};
    if (copyRect) encodings.insert(encodings.begin(), viewer::EncodingCopyRect);
    auto client = ConnectUpdated(viewerFormats[0].format, encodings);
    ASSERT_TRUE(client);
    std::string where;
    ASSERT_TRUE(ConvergesWithin(*client, 10, &where)) << where;

    // Every cycle notes where the active window is; one has run once an
    // update for a drawing away from the window has come back.
    Fill(root, 0x00FF00, 250, 10, 8, 8);
    ASSERT_TRUE(client->RequestFullUpdate(true) && client->WaitForUpdate(5000)) << client->Error();
    XMoveWindow(m_display, window, 60, 50);
    XSync(m_display, False);
    bool sawCopy = false, copyFirst = true, copiedPixelsRight = true;
    for (int request = 0; request < 10; ++request) {
        ASSERT_TRUE(client->RequestFullUpdate(true) && client->WaitForUpdate(5000)) << client->Error();
        bool encodedSeen = false;
        for (const auto& rect : client->Stats().lastRectangles) {
            if (rect.encoding == viewer::EncodingCopyRect) {
                sawCopy = true;
                if (encodedSeen) copyFirst = false;
                // Right after the copy the moved picture is in place.
                ScreenPicture screen(m_display);
                for (int y = rect.y; y < rect.y + rect.height; ++y)
                    for (int x = rect.x; x < rect.x + rect.width; ++x)
                        if (client->Decoder().Rgb(x, y) != screen.Rgb(x, y)) copiedPixelsRight = false;
            } else {
                encodedSeen = true;
            }
        }
        if (Matches(*client, ScreenPicture(m_display), PointerCorner(), &where)) break;
    }
    EXPECT_TRUE(Matches(*client, ScreenPicture(m_display), PointerCorner(), &where)) << where;
    EXPECT_EQ(sawCopy, copyRect);
    EXPECT_TRUE(copyFirst) << "CopyRect must come before the encoded rectangles";
    EXPECT_TRUE(copiedPixelsRight) << "a copy came from the wrong source";
}

INSTANTIATE_TEST_SUITE_P(CopyRect, WindowMoveTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Listed") : std::string("NotListed");
                         });

// A terminal scrolling inside its window: the window's contents move up with
// XCopyArea and new lines are drawn below, as xterm does. A viewer listing
// CopyRect gets the moved lines as copies and ends with the exact picture,
// also when other drawing crosses the scrolled lines in the same cycle.
class ScrollTest : public UpdateTest, public ::testing::WithParamInterface<int> {
protected:
    static constexpr int WindowWidth = 256, WindowHeight = 195, LineHeight = TextLineRows;

    // Text-like lines: each carries its number every 80 pixels, the rest
    // repeats from line to line.
    void DrawLines(Window window, int firstLine, int top, int lines) {
        Visual* visual = DefaultVisual(m_display, 0);
        XImage* image = XCreateImage(m_display, visual, unsigned(DefaultDepth(m_display, 0)), ZPixmap, 0, nullptr,
                                     WindowWidth, unsigned(lines * LineHeight), 32, 0);
        ASSERT_NE(image, nullptr);
        image->data = static_cast<char*>(std::malloc(size_t(image->bytes_per_line) * image->height));
        const unsigned long ink = Colour(0xE0E0D0), paper = Colour(0x102030), stamp = Colour(0xC04020);
        for (int y = 0; y < image->height; ++y) {
            const int line = firstLine + y / LineHeight, row = y % LineHeight;
            for (int x = 0; x < WindowWidth; ++x) {
                const TextInk shown = TextLineInk(line, row, x, 48);
                XPutPixel(image, x, y, shown == TextInk::Number ? stamp : shown == TextInk::Glyph ? ink : paper);
            }
        }
        GC gc = XCreateGC(m_display, window, 0, nullptr);
        XPutImage(m_display, window, gc, image, 0, 0, 0, top, WindowWidth, unsigned(lines * LineHeight));
        XFreeGC(m_display, gc);
        XDestroyImage(image);
    }
    // Moves the window's contents by `lines` lines (negative: up, as text
    // scrolls) and writes the new ones where they left room.
    void Scroll(Window window, int lines, int firstNewLine) {
        GC gc = XCreateGC(m_display, window, 0, nullptr);
        XSetGraphicsExposures(m_display, gc, False);
        const int shift = std::abs(lines) * LineHeight;
        const int from = lines < 0 ? shift : 0, to = lines < 0 ? 0 : shift;
        XCopyArea(m_display, window, window, gc, 0, from, WindowWidth, unsigned(WindowHeight - shift), 0, to);
        XFreeGC(m_display, gc);
        DrawLines(window, firstNewLine, lines < 0 ? WindowHeight - shift : 0, std::abs(lines));
    }
    // Asks until the picture is exact; counts the copies on the way.
    bool ConvergesCountingCopies(TestViewer& client, int& copies, std::string& where) {
        for (int request = 0; request < 10; ++request) {
            if (!client.RequestFullUpdate(true) || !client.WaitForUpdate(5000)) {
                // A server that thinks the viewer is up to date sends nothing.
                Matches(client, ScreenPicture(m_display), PointerCorner(), &where);
                where = client.Error() + ", first wrong pixel " + where;
                return false;
            }
            for (const auto& rect : client.Stats().lastRectangles)
                if (rect.encoding == viewer::EncodingCopyRect) ++copies;
            if (Matches(client, ScreenPicture(m_display), PointerCorner(), &where)) return true;
        }
        return false;
    }
};

TEST_P(ScrollTest, ScrolledLinesArriveAsCopiesAndThePictureIsExact) {
    StartX(GetParam());
    const Window window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 30, 20, WindowWidth,
                                              WindowHeight, 0, 0, Colour(0x102030));
    XMapWindow(m_display, window);
    XSync(m_display, False);
    DrawLines(window, 1, 0, WindowHeight / LineHeight);
    XSync(m_display, False);
    StartQuirn();
    auto client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingCopyRect, viewer::EncodingHextile});
    ASSERT_TRUE(client);
    std::string where;
    ASSERT_TRUE(ConvergesWithin(*client, 10, &where)) << where;

    // No request is outstanding while drawing: each step is one cycle.
    int copies = 0, nextLine = 1 + WindowHeight / LineHeight;
    for (const int lines : {-1, -2, 3, -1}) {
        Scroll(window, lines, nextLine);
        nextLine += std::abs(lines);
        XSync(m_display, False);
        ASSERT_TRUE(ConvergesCountingCopies(*client, copies, where)) << "scroll by " << lines << ": " << where;
    }
    EXPECT_GT(copies, 0) << "the scrolled lines were sent as pixels";

    // Scroll, a box across the scrolled lines and a line drawn at the top,
    // all before the next cycle.
    copies = 0;
    Scroll(window, -2, nextLine);
    Fill(window, 0x40C040, 60, 50, 90, 45);
    DrawLines(window, 900, 0, 1);
    XSync(m_display, False);
    ASSERT_TRUE(ConvergesCountingCopies(*client, copies, where)) << where;
    EXPECT_GT(copies, 0);
}

INSTANTIATE_TEST_SUITE_P(ScreenDepths, ScrollTest, ::testing::Values(24, 16, 8),
                         [](const ::testing::TestParamInfo<int>& info) { return "Depth" + std::to_string(info.param); });

TEST_F(UpdateTest, PointerImageFollowsThePointer) {
    StartX(24);
    Fill(DefaultRootWindow(m_display), 0xFFFFFF, 0, 0, Width, Height);
    StartQuirn();
    auto client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingRaw});
    ASSERT_TRUE(client);
    auto cursorAround = [&](int cx, int cy) {
        for (int y = std::max(0, cy - 10); y < std::min(Height, cy + 10); ++y)
            for (int x = std::max(0, cx - 10); x < std::min(Width, cx + 10); ++x)
                if (client->Decoder().Rgb(x, y) != 0xFFFFFF) return true;
        return false;
    };
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 100, 100);
    XSync(m_display, False);
    EXPECT_TRUE(client->UpdateUntil([&] { return cursorAround(100, 100); }, 5000)) << client->Error();
    XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 200, 150);
    XSync(m_display, False);
    EXPECT_TRUE(client->UpdateUntil([&] { return cursorAround(200, 150) && !cursorAround(100, 100); }, 5000))
        << client->Error();
}

TEST_F(UpdateTest, NothingIsReadWhileNoViewerWaits) {
    StartX(24);
    StartQuirn();
    auto client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingRaw});
    ASSERT_TRUE(client);
    std::string where;
    ASSERT_TRUE(ConvergesWithin(*client, 10, &where)) << where;
    ASSERT_TRUE(TakeInHeldChanges(*client));
    const size_t mark = m_quirn->Log().size();
    // Each drawing must be traced as kept before the next is made: the
    // second trace comes from a later cycle than the first, so the cycle that
    // chose not to read the first drawing has ended.
    Fill(DefaultRootWindow(m_display), 0x00FF80, 10, 10, 60, 60);
    ASSERT_TRUE(WaitForKeptChanges(mark, Rect{10, 10, 70, 70})) << m_quirn->Log().substr(mark);
    Fill(DefaultRootWindow(m_display), 0x8000FF, 200, 150, 20, 20);
    ASSERT_TRUE(WaitForKeptChanges(mark, Rect{10, 10, 220, 170})) << m_quirn->Log().substr(mark);
    EXPECT_EQ(ScreenReadsSince(mark), 0u) << "the screen was read with no viewer waiting";
    // The pending area is handled by the first cycle after the request.
    ASSERT_TRUE(client->RequestFullUpdate(true) && client->WaitForUpdate(5000)) << client->Error();
    EXPECT_TRUE(Matches(*client, ScreenPicture(m_display), PointerCorner(), &where)) << where;
    EXPECT_GT(ScreenReadsSince(mark), 0u);
}

TEST_F(UpdateTest, ThreeViewersConvergeAndOneLeavingMidUpdateHurtsNobody) {
    StartX(24);
    StartQuirn();
    std::vector<std::unique_ptr<TestViewer>> clients;
    const size_t formats[] = {0, 3, 4};
    for (size_t format : formats) {
        clients.push_back(Connect(viewerFormats[format].format, {viewer::EncodingZRLE, viewer::EncodingRaw}));
        ASSERT_TRUE(clients.back());
        ASSERT_TRUE(clients.back()->RequestFullUpdate(false));
    }
    // The third leaves while its full update is on the way.
    clients[2]->Close();
    Fill(DefaultRootWindow(m_display), 0xC0C000, 50, 60, 100, 70);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(viewerFormats[formats[i]].name);
        ASSERT_TRUE(clients[i]->WaitForUpdate(10000)) << clients[i]->Error();
        std::string where;
        EXPECT_TRUE(ConvergesWithin(*clients[i], 10, &where)) << where;
    }
    clients.clear();
    // The desktop goes with the last viewer and comes back for the next.
    ASSERT_TRUE(m_quirn->WaitForLog("zebdesktop : killing screen server\n", 10000));
    auto next = Connect(viewerFormats[1].format, {viewer::EncodingHextile});
    ASSERT_TRUE(next);
    ASSERT_TRUE(next->RequestFullUpdate(false) && next->WaitForUpdate(10000)) << next->Error();
    std::string where;
    EXPECT_TRUE(Matches(*next, ScreenPicture(m_display), PointerCorner(), &where)) << where;
}

long ResidentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(UpdateTest, AViewerThatNeverReadsStallsNobody) {
    StartX(24);
    StartQuirn();
    auto stuck = Connect(viewerFormats[0].format, {viewer::EncodingRaw});
    ASSERT_TRUE(stuck);
    // It asks and asks but never reads: its socket fills up.
    for (int i = 0; i < 50; ++i) stuck->RequestFullUpdate(false);
    auto client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingRaw});
    ASSERT_TRUE(client);
    const long startKb = ResidentKilobytes(m_quirn->Pid());
    long peakKb = startKb;
    for (int round = 0; round < 20; ++round) {
        Fill(DefaultRootWindow(m_display), 0x010203u * uint32_t(round * 7 + 1), 0, 0, Width, Height);
        std::string where;
        ASSERT_TRUE(ConvergesWithin(*client, 10, &where)) << "round " << round << ": " << where;
        stuck->RequestFullUpdate(true);
        peakKb = std::max(peakKb, ResidentKilobytes(m_quirn->Pid()));
    }
    EXPECT_LT(peakKb - startKb, 32 * 1024) << "memory grows while a viewer does not read";
}

TEST_F(UpdateTest, XServerGoingAwayEndsQuirnCleanly) {
    // Qt keeps its broken X connection on purpose; a sanitizer build can only
    // tell that allocation apart from ours with full allocation stacks.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        setenv("ASAN_OPTIONS", (std::string(asan) + ":fast_unwind_on_malloc=0").c_str(), 1);
    StartX(24);
    StartQuirn();
    auto client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingRaw});
    ASSERT_TRUE(client);
    const pid_t pid = m_quirn->Pid();
    const std::vector<int> modes = SharedSegmentModes(pid);
    ASSERT_FALSE(modes.empty());
    for (int mode : modes) EXPECT_EQ(mode, 0600);

    XCloseDisplay(m_display);
    m_display = nullptr;
    m_x.Kill();
    EXPECT_TRUE(client->WaitForClose(10000)) << "the viewer was not closed";
    const int status = m_quirn->WaitExit(20000);
    if (status == -1 && std::getenv("QUIRN_DEBUG_HANG")) {
        RunProgram({"gdb", "-batch", "-p", std::to_string(m_quirn->Pid()), "-ex", "thread apply all bt"}, {}, 60000,
                   "/tmp/quirn-hang.txt");
    }
    EXPECT_EQ(status, 0) << "quirn did not end in order\n" << m_quirn->Output();
    EXPECT_NE(m_quirn->Log().find("zebdesktop : the X server has gone, closing every viewer\n"), std::string::npos)
        << m_quirn->Log().substr(m_quirn->Log().size() > 3000 ? m_quirn->Log().size() - 3000 : 0);
    EXPECT_TRUE(SharedSegmentModes(pid).empty());
}

TEST_F(UpdateTest, SharedMemoryIsGoneEvenWhenQuirnIsKilled) {
    StartX(24);
    StartQuirn();
    auto client = ConnectUpdated(viewerFormats[0].format, {viewer::EncodingRaw});
    ASSERT_TRUE(client);
    const pid_t pid = m_quirn->Pid();
    ASSERT_FALSE(SharedSegmentModes(pid).empty());
    m_quirn->Kill();
    m_quirn->WaitExit(10000);
    // The X server detaches when it sees the client go.
    EXPECT_TRUE(WaitFor([&] { return SharedSegmentModes(pid).empty(); }, 5000));
}

}  // namespace

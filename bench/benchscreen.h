// What the screen benchmarks share: an Xvfb screen they draw on through a
// connection of their own, with the pointer parked in the corner so it stays
// out of the picture; the arguments every screen benchmark takes ([seconds
// [width height]]); and quirn started the way every benchmark runs it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The full-screen picture of `seed`: every pixel differs from the picture of
// seed - 1, and little repeats.
inline uint32_t PicturePixel(int x, int y, int seed) {
    return uint32_t((x + seed * 7) & 0xFF) << 16 | uint32_t((y + seed * 13) & 0xFF) << 8 | uint32_t((x ^ y ^ seed) & 0xFF);
}

class BenchScreen {
public:
    BenchScreen() = default;
    BenchScreen(const BenchScreen&) = delete;
    BenchScreen& operator=(const BenchScreen&) = delete;
    virtual ~BenchScreen() {
        if (m_image) XDestroyImage(m_image);
        if (m_display) XCloseDisplay(m_display);
    }

    virtual bool Start(int width, int height) {
        m_width = width, m_height = height;
        if (!m_x.Start(width, height, 24)) return false;
        m_display = XOpenDisplay(m_x.Name().c_str());
        if (!m_display) return false;
        m_gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, width - 1, height - 1);
        XSync(m_display, False);
        return true;
    }
    const std::string& Name() const { return m_x.Name(); }

    // Fills a rectangle with a colour and returns when the X server has done it.
    void Fill(uint32_t rgb, int x, int y, int width, int height) {
        XSetForeground(m_display, m_gc, rgb);
        XFillRectangle(m_display, DefaultRootWindow(m_display), m_gc, x, y, unsigned(width), unsigned(height));
        XSync(m_display, False);
    }
    // Puts the full-screen picture of seed (PicturePixel).
    bool Picture(int seed) { return Picture(seed, DefaultRootWindow(m_display), m_width, m_height); }
    // Puts the top-left width x height of that picture on target (at most
    // the screen's size).
    bool Picture(int seed, Drawable target, int width, int height) {
        if (!m_image)
            m_image = XCreateImage(m_display, DefaultVisual(m_display, 0), 24, ZPixmap, 0,
                                   static_cast<char*>(std::malloc(size_t(m_width) * m_height * 4)), unsigned(m_width),
                                   unsigned(m_height), 32, 0);
        if (!m_image) return false;
        for (int y = 0; y < m_height; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(m_image->data + size_t(y) * m_image->bytes_per_line);
            for (int x = 0; x < m_width; ++x) row[x] = PicturePixel(x, y, seed);
        }
        XPutImage(m_display, target, m_gc, m_image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XSync(m_display, False);
        return true;
    }

protected:
    XvfbServer m_x;
    Display* m_display = nullptr;
    GC m_gc = nullptr;
    XImage* m_image = nullptr;
    int m_width = 0, m_height = 0;
};

struct BenchArguments {
    double seconds;
    int width = 1920;
    int height = 1080;

    BenchArguments(int argc, char** argv, double defaultSeconds) : seconds(defaultSeconds) {
        if (argc > 1) seconds = std::atof(argv[1]);
        if (argc > 3) width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    }
};

// Starts the screen the arguments ask for, or says why there is none.
inline bool StartScreen(BenchScreen& screen, const BenchArguments& arguments) {
    if (screen.Start(arguments.width, arguments.height)) return true;
    std::fprintf(stderr, "no Xvfb\n");
    return false;
}

// Starts quirn as every benchmark runs it: no password, a port of the
// system's choosing on loopback only, no web server, a quiet log. Returns
// the port, or 0 after saying why there is none.
inline int StartBenchQuirn(QuirnProcess& quirn, const std::vector<std::string>& environment = {}) {
    quirn.WriteProfile("[QX_QUIRND]\nAuthRequired=0\nAutoPortSelect=0\nPortNumber=0\nHTTPConnect=0\n"
                       "LoopbackOnly=1\nLogLevel=0\n");
    if (!quirn.Start(environment) || !quirn.WaitForLog("quirn : server created ok\n", 20000)) {
        std::fprintf(stderr, "quirn did not start: %s\n%s\n", quirn.Output().c_str(), quirn.Log().c_str());
        return 0;
    }
    const int port = quirn.ListeningPort();
    if (port == 0) std::fprintf(stderr, "quirn is not listening\n");
    return port;
}

// QUIRN_BENCH_COPYRECT=1: the viewers list CopyRect before their encoding,
// as most real viewers do.
inline bool BenchListsCopyRect() {
    const char* option = std::getenv("QUIRN_BENCH_COPYRECT");
    return option && std::string(option) == "1";
}

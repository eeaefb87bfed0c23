// An Xvfb screen the benchmarks draw on through a connection of their own,
// with the pointer parked in the corner so it stays out of the picture, and
// the arguments every screen benchmark takes: [seconds [width height]].
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/xvfb.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

class BenchScreen {
public:
    BenchScreen() = default;
    BenchScreen(const BenchScreen&) = delete;
    BenchScreen& operator=(const BenchScreen&) = delete;
    virtual ~BenchScreen() {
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

protected:
    XvfbServer m_x;
    Display* m_display = nullptr;
    GC m_gc = nullptr;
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

#include <X11/Xlib.h>

#include <atomic>

#include "platform/display.h"

namespace {

struct ScreenSize {
    bool available = false;
    int width = 0;
    int height = 0;
};

ScreenSize QueryScreen() {
    ScreenSize size;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return size;
    size.available = true;
    size.width = DisplayWidth(display, DefaultScreen(display));
    size.height = DisplayHeight(display, DefaultScreen(display));
    XCloseDisplay(display);
    return size;
}

// DisplayHeight() is the size a connection saw when it opened; the root
// window's geometry is asked of the server and so follows a resize. A fresh
// connection each time: $DISPLAY may name another server than the last call's.
int RootWindowHeight() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    Window root;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    const bool known =
        XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &width, &height, &border, &depth) != 0;
    XCloseDisplay(display);
    return known ? int(height) : 0;
}

std::atomic<ScreenHeightSource> heightSource{nullptr};

}  // namespace

bool DisplayAvailable() { return QueryScreen().available; }
int ScreenWidthPels() { return QueryScreen().width; }
int ScreenHeightPels() { return QueryScreen().height; }

int CurrentScreenHeight() {
    const ScreenHeightSource source = heightSource.load();
    return source ? source() : RootWindowHeight();
}

ScreenHeightSource SetScreenHeightSource(ScreenHeightSource source) { return heightSource.exchange(source); }

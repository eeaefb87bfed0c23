#include <X11/Xlib.h>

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

}  // namespace

bool DisplayAvailable() { return QueryScreen().available; }
int ScreenWidthPels() { return QueryScreen().width; }
int ScreenHeightPels() { return QueryScreen().height; }

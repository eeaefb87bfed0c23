#include <X11/Xlib.h>

#include <atomic>
#include <string>

#include "platform/display.h"
#include "platform/x11errors.h"

namespace {

// DisplayHeight() is the size a connection saw when it opened; the root
// window's geometry is asked of the server and so follows a resize.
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
std::atomic<int> notedHeight{0};

}  // namespace

bool DisplayAvailable() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

// Opening a connection costs the X server tens of milliseconds, so the one
// the check uses is kept; a broken one is left and opened anew next time.
bool SystemTrayPresent() {
    static Display* display = nullptr;
    static bool lost = false;
    static Atom selection = None;
    if (display && lost) {
        X11CloseDisplay(display, true);
        display = nullptr;
    }
    if (!display) {
        if (!(display = XOpenDisplay(nullptr))) return false;
        lost = false;
        X11IgnoreErrors(display);
        XSetIOErrorExitHandler(
            display, [](Display*, void*) { lost = true; }, nullptr);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
        selection = XInternAtom(display, name.c_str(), False);
    }
    const bool owned = XGetSelectionOwner(display, selection) != None;
    return owned && !lost;
}

int CurrentScreenHeight() {
    const ScreenHeightSource source = heightSource.load();
    if (source) return source();
    int height = notedHeight.load();
    if (height > 0) return height;
    height = RootWindowHeight();
    // A capture that noted a height meanwhile has the newer value.
    int expected = 0;
    return notedHeight.compare_exchange_strong(expected, height) ? height : expected;
}

void NoteScreenHeight(int height) { notedHeight.store(height); }

ScreenHeightSource SetScreenHeightSource(ScreenHeightSource source) { return heightSource.exchange(source); }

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

bool SystemTrayPresent() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    X11IgnoreErrors(display);
    bool lost = false;
    XSetIOErrorExitHandler(
        display, [](Display*, void* flag) { *static_cast<bool*>(flag) = true; }, &lost);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.c_str(), False);
    const bool owned = XGetSelectionOwner(display, selection) != None;
    X11CloseDisplay(display, lost);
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

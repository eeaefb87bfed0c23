// The screen layout through RandR: the monitors are the CRTCs that show a
// mode, and a new size is one of the sizes the X server offers (as a user
// picks one with xrandr -s).
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>

#include "platform/screenlayout.h"
#include "platform/x11errors.h"

namespace {

// Viewers may ask at the same time; the X server sees one change at a time.
std::mutex resizeMutex;

void ReadMonitors(Display* display, Window root, ScreenLayout& layout) {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return;
    for (int i = 0; i < resources->ncrtc; ++i) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
        if (!crtc) continue;
        if (crtc->mode != None && crtc->noutput > 0) {
            const int x = std::max(0, int(crtc->x)), y = std::max(0, int(crtc->y));
            const int right = std::min(layout.width, int(crtc->x) + int(crtc->width));
            const int bottom = std::min(layout.height, int(crtc->y) + int(crtc->height));
            if (right > x && bottom > y)
                layout.areas.push_back(ScreenArea{uint32_t(resources->crtcs[i]), x, y, right - x, bottom - y});
        }
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(resources);
}

bool HasRandr(Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 2));
}

}  // namespace

bool QueryScreenLayout(ScreenLayout& layout) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    X11IgnoreErrors(display);
    const Window root = DefaultRootWindow(display);
    Window ignoredRoot;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // The root's geometry is asked of the server: DisplayWidth() is the
    // size at the connection's start.
    XGetGeometry(display, root, &ignoredRoot, &x, &y, &width, &height, &border, &depth);
    layout = ScreenLayout();
    layout.width = int(width);
    layout.height = int(height);
    if (HasRandr(display)) {
        int minWidth = 0, minHeight = 0;
        if (XRRGetScreenSizeRange(display, root, &minWidth, &minHeight, &layout.maxWidth, &layout.maxHeight) == 0)
            layout.maxWidth = layout.maxHeight = 0;
        ReadMonitors(display, root, layout);
    }
    if (layout.areas.empty()) layout.areas.push_back(ScreenArea{0, 0, 0, layout.width, layout.height});
    X11CloseDisplay(display, false);
    return true;
}

ScreenResize ResizeScreen(int width, int height) {
    std::lock_guard held(resizeMutex);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return ScreenResize::Failed;
    X11IgnoreErrors(display);
    ScreenResize result = ScreenResize::NotOffered;
    const Window root = DefaultRootWindow(display);
    XRRScreenConfiguration* config = HasRandr(display) ? XRRGetScreenInfo(display, root) : nullptr;
    if (config) {
        int count = 0;
        const XRRScreenSize* sizes = XRRConfigSizes(config, &count);
        Rotation rotation = 0;
        XRRConfigCurrentConfiguration(config, &rotation);
        for (int i = 0; i < count; ++i) {
            if (sizes[i].width != width || sizes[i].height != height) continue;
            const Status status = XRRSetScreenConfig(display, config, root, i, rotation, CurrentTime);
            result = status == RRSetConfigSuccess ? ScreenResize::Done : ScreenResize::Failed;
            break;
        }
        XRRFreeScreenConfigInfo(config);
    }
    XSync(display, False);
    X11CloseDisplay(display, false);
    return result;
}

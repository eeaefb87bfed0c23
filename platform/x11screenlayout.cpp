// The screen layout through RandR: the monitors are the CRTCs that show a
// mode. A new size is one of the sizes the X server offers (as a user picks
// one with xrandr -s); failing that, on a screen of one monitor, a mode of
// that size is added to the monitor's output and shown, as a virtual
// machine's display or the dummy driver accept any size that fits.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>
#include <string>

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

Window RootSize(Display* display, int& width, int& height) {
    const Window root = DefaultRootWindow(display);
    Window ignoredRoot;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    // The root's geometry is asked of the server: DisplayWidth() is the
    // size at the connection's start.
    XGetGeometry(display, root, &ignoredRoot, &x, &y, &w, &h, &border, &depth);
    width = int(w);
    height = int(h);
    return root;
}

bool HasRandr(Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 2));
}

// A mode of the size for the output: one the X server knows already, or a
// new one with 60 Hz timings; 0 when none can be had.
RRMode ModeFor(Display* display, Window root, XRRScreenResources* resources, RROutput output, int width,
               int height) {
    RRMode mode = 0;
    for (int i = 0; i < resources->nmode && mode == 0; ++i)
        if (int(resources->modes[i].width) == width && int(resources->modes[i].height) == height)
            mode = resources->modes[i].id;
    if (mode == 0) {
        std::string name = std::to_string(width) + "x" + std::to_string(height);
        XRRModeInfo info{};
        info.width = unsigned(width), info.height = unsigned(height);
        info.hSyncStart = info.width + 48, info.hSyncEnd = info.width + 80, info.hTotal = info.width + 160;
        info.vSyncStart = info.height + 3, info.vSyncEnd = info.height + 8, info.vTotal = info.height + 30;
        info.dotClock = (unsigned long)(info.hTotal) * info.vTotal * 60;
        info.name = name.data();
        info.nameLength = unsigned(name.size());
        mode = XRRCreateMode(display, root, &info);
        if (mode == 0) return 0;
    }
    // Adding a mode the output already has is harmless.
    XRRAddOutputMode(display, output, mode);
    return mode;
}

// Shows mode on the CRTC, on a screen of its size; true when the X server
// reports both.
bool ShowMode(Display* display, Window root, XRRScreenResources* resources, RRCrtc crtc, RRMode mode,
              Rotation rotation, RROutput output, int width, int height) {
    // 96 dots an inch, as X itself assumes without a monitor that says.
    const int mmWidth = width * 254 / 960, mmHeight = height * 254 / 960;
    XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRSetScreenSize(display, root, width, height, mmWidth, mmHeight);
    const Status status =
        XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, mode, rotation, &output, 1);
    int shownWidth = 0, shownHeight = 0;
    RootSize(display, shownWidth, shownHeight);
    return status == RRSetConfigSuccess && shownWidth == width && shownHeight == height;
}

// The screen of one monitor at a size none of its modes has. Another
// layout of monitors is left alone.
ScreenResize ResizeWithNewMode(Display* display, Window root, int width, int height) {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return ScreenResize::NotOffered;
    XRRCrtcInfo* shown = nullptr;
    RRCrtc crtc = 0;
    int active = 0;
    for (int i = 0; i < resources->ncrtc; ++i) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
        if (info && info->mode != None && info->noutput > 0 && ++active == 1) {
            shown = info;
            crtc = resources->crtcs[i];
        } else if (info) {
            XRRFreeCrtcInfo(info);
        }
    }
    ScreenResize result = ScreenResize::NotOffered;
    if (shown && active == 1) {
        const RROutput output = shown->outputs[0];
        const RRMode mode = ModeFor(display, root, resources, output, width, height);
        if (mode != 0) {
            int oldWidth = 0, oldHeight = 0;
            RootSize(display, oldWidth, oldHeight);
            XGrabServer(display);
            result = ShowMode(display, root, resources, crtc, mode, shown->rotation, output, width, height)
                         ? ScreenResize::Done
                         : ScreenResize::Failed;
            // A size the X server could not take leaves the screen as it was.
            if (result == ScreenResize::Failed)
                ShowMode(display, root, resources, crtc, shown->mode, shown->rotation, output, oldWidth, oldHeight);
            XUngrabServer(display);
        }
    }
    if (shown) XRRFreeCrtcInfo(shown);
    XRRFreeScreenResources(resources);
    return result;
}

}  // namespace

bool QueryScreenLayout(ScreenLayout& layout) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    X11IgnoreErrors(display);
    layout = ScreenLayout();
    const Window root = RootSize(display, layout.width, layout.height);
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
        if (result == ScreenResize::NotOffered) result = ResizeWithNewMode(display, root, width, height);
    }
    XSync(display, False);
    X11CloseDisplay(display, false);
    return result;
}

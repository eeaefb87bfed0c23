// Private to the X11 backend of ScreenSource: the connection state shared by
// its capture (x11capture.cpp) and window (x11windows.cpp) halves.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <xcb/xcb.h>

#include "platform/x11capture.h"

struct ScreenSource::Impl {
    Display* display = nullptr;
    Window root = 0;
    Visual* visual = nullptr;
    Colormap colormap = 0;
    CaptureFormat format;
    bool lost = false;

    // Capture.
    int targetBits = 0;
    bool shared = false;
    XShmSegmentInfo segment{};
    XImage* image = nullptr;  // full screen, backed by the segment when shared
    int randrEvent = -1;

    // Events read but not yet taken (TakeEvents bits).
    unsigned takenEvents = 0;
    // The cursor image is fetched again only after X said it changed.
    int fixesEvent = -1;
    bool cursorChanged = true;
    CursorPicture cursor;

    // Window queries.
    Atom activeWindowAtom = 0;
    Atom windowTypeAtom = 0;
    Atom wmStateAtom = 0;
    // The cycle's questions, asked and not yet answered.
    struct Questions {
        bool asked = false;
        xcb_get_property_cookie_t property{};
        xcb_get_input_focus_cookie_t focus{};
        xcb_query_pointer_cookie_t pointer{};
    } questions;
};

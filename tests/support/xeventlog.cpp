#include "tests/support/xeventlog.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

XEventLog::XEventLog(const std::string& displayName) {
    m_display = XOpenDisplay(displayName.c_str());
    if (!m_display) return;
    const int screen = DefaultScreen(m_display);
    XSetWindowAttributes attributes{};
    attributes.event_mask =
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    // Keeps a window manager from moving, resizing or framing the window.
    attributes.override_redirect = True;
    m_window = XCreateWindow(m_display, RootWindow(m_display, screen), 0, 0, DisplayWidth(m_display, screen),
                             DisplayHeight(m_display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWEventMask | CWOverrideRedirect, &attributes);
    XMapRaised(m_display, m_window);
    XEvent event;
    // XSetInputFocus fails with BadMatch on a window that is not viewable, so the mapping has to
    // be confirmed first. StructureNotifyMask above is what makes this event arrive.
    do {
        XNextEvent(m_display, &event);
    } while (event.type != MapNotify || event.xmap.window != m_window);
    XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
    // Load Xlib's keymap now, as a running application has it, so that map
    // changes made from here on arrive as notifications before their keys.
    XKeysymToKeycode(m_display, XK_a);
    XSync(m_display, False);
    if (pipe(m_wakePipe) != 0) return;
    m_ready = true;
    // Started last, so that the setup calls above do not share the connection with Run.
    m_thread = std::thread([this] { Run(); });
}

XEventLog::~XEventLog() {
    if (m_thread.joinable()) {
        const char stop = 1;
        [[maybe_unused]] ssize_t written = write(m_wakePipe[1], &stop, 1);
        // Run uses both the pipe and the display, so it must have returned before either is
        // closed.
        m_thread.join();
    }
    for (const int descriptor : m_wakePipe) {
        if (descriptor >= 0) close(descriptor);
    }
    if (m_display) XCloseDisplay(m_display);
}

void XEventLog::Run() {
    for (;;) {
        // Empties Xlib's own queue before sleeping: events already read from the socket would not
        // wake poll.
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            Record(event);
        }
        pollfd descriptors[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        poll(descriptors, 2, -1);
        // The byte need not be read, since its arrival alone ends the loop.
        if (descriptors[1].revents) return;
    }
}

void XEventLog::Record(XEvent& event) {
    XLoggedEvent logged;
    logged.kind = XLoggedEvent::KeyDown;
    switch (event.type) {
    case MappingNotify:
        // Without this, XLookupString would go on translating keys by the old map.
        XRefreshKeyboardMapping(&event.xmapping);
        return;
    case KeyPress:
    case KeyRelease: {
        logged.kind = event.type == KeyPress ? XLoggedEvent::KeyDown : XLoggedEvent::KeyUp;
        logged.keycode = event.xkey.keycode;
        logged.state = event.xkey.state;
        char buffer[16];
        const int length = XLookupString(&event.xkey, buffer, sizeof buffer, &logged.keysym, nullptr);
        // Only presses carry text, so a typed character is stored once. XLookupString adds no
        // terminator, hence the explicit length.
        if (event.type == KeyPress) logged.text.assign(buffer, length > 0 ? length : 0);
        logged.rootX = event.xkey.x_root;
        logged.rootY = event.xkey.y_root;
        break;
    }
    case ButtonPress:
    case ButtonRelease:
        logged.kind = event.type == ButtonPress ? XLoggedEvent::ButtonDown : XLoggedEvent::ButtonUp;
        logged.button = event.xbutton.button;
        logged.state = event.xbutton.state;
        logged.rootX = event.xbutton.x_root;
        logged.rootY = event.xbutton.y_root;
        break;
    default:
        return;
    }
    std::lock_guard held(m_mutex);
    m_events.push_back(logged);
    m_changed.notify_all();
}

// The predicate runs with m_mutex held, so it must work on the events passed to it and not call
// Events, Text or Clear, which take the same lock. It is tested before the first wait, so a
// condition already met returns at once.
bool XEventLog::WaitFor(const Predicate& predicate, int timeoutMs) {
    std::unique_lock held(m_mutex);
    return m_changed.wait_for(held, std::chrono::milliseconds(timeoutMs), [&] { return predicate(m_events); });
}

namespace {

std::string PrintableText(const std::vector<XLoggedEvent>& events) {
    std::string text;
    for (const XLoggedEvent& event : events) {
        if (event.kind != XLoggedEvent::KeyDown) continue;
        for (const char character : event.text) {
            // Drops control characters such as Return and Escape. The cast matters where char is
            // signed: bytes from 0x80 up would be negative and get lost.
            if (static_cast<unsigned char>(character) >= 0x20 && character != 0x7F) text += character;
        }
    }
    return text;
}

}  // namespace

// Compares all the text since the last Clear, so leftovers from an earlier step prevent a match.
bool XEventLog::WaitForText(const std::string& expected, int timeoutMs) {
    return WaitFor([&](const std::vector<XLoggedEvent>& events) { return PrintableText(events) == expected; },
                   timeoutMs);
}

std::vector<XLoggedEvent> XEventLog::Events() {
    std::lock_guard held(m_mutex);
    return m_events;
}

std::string XEventLog::Text() {
    std::lock_guard held(m_mutex);
    return PrintableText(m_events);
}

void XEventLog::Clear() {
    std::lock_guard held(m_mutex);
    m_events.clear();
}

std::vector<KeySym> XEventLog::PressedKeysyms() {
    std::lock_guard held(m_mutex);
    std::vector<KeySym> keysyms;
    for (const XLoggedEvent& event : m_events) {
        if (event.kind == XLoggedEvent::KeyDown) keysyms.push_back(event.keysym);
    }
    return keysyms;
}

namespace {

// Replaces the entries of one keycode; the list's length is sent as the number of keysyms per key.
void Map(Display* display, int keycode, std::vector<KeySym> keysyms) {
    XChangeKeyboardMapping(display, keycode, static_cast<int>(keysyms.size()), keysyms.data(), 1);
}

int KeycodeOf(Display* display, KeySym keysym) { return BoundKeycode(display, keysym); }

}  // namespace

void LoadGermanLikeKeymap(Display* display) {
    // All keycodes are looked up before the first change. Once the y key carries z, a search for z
    // could find that key instead.
    const int y = KeycodeOf(display, XK_y), z = KeycodeOf(display, XK_z), q = KeycodeOf(display, XK_q);
    const int two = KeycodeOf(display, XK_2), apostrophe = KeycodeOf(display, XK_apostrophe);
    Map(display, y, {XK_z, XK_Z});
    Map(display, z, {XK_y, XK_Y});
    Map(display, apostrophe, {XK_adiaeresis, XK_Adiaeresis});
    Map(display, two, {XK_2, XK_quotedbl});
    Map(display, q, {XK_q, XK_Q, XK_at, XK_at, XK_at, XK_at});
    XSync(display, False);
}

void LoadFrenchLikeKeymap(Display* display) {
    const KeySym unshifted[] = {XK_ampersand, XK_eacute, XK_quotedbl,   XK_apostrophe, XK_parenleft,
                                XK_minus,     XK_egrave, XK_underscore, XK_ccedilla,   XK_agrave};
    // Looked up before any change, as a and q trade places below. The loop counts up from the key
    // of 1, so it needs the digit row to have consecutive keycodes.
    const int one = KeycodeOf(display, XK_1);
    const int a = KeycodeOf(display, XK_a), q = KeycodeOf(display, XK_q);
    const int minus = KeycodeOf(display, XK_minus), comma = KeycodeOf(display, XK_comma);
    const int slash = KeycodeOf(display, XK_slash);
    for (int digit = 0; digit < 10; ++digit) {
        Map(display, one + digit, {unshifted[digit], KeySym(XK_1 + (digit + 1) % 10)});
    }
    Map(display, a, {XK_q, XK_Q});
    Map(display, q, {XK_a, XK_A});
    // The keys the moved punctuation came from now carry something else.
    Map(display, minus, {XK_parenright, XK_degree});
    Map(display, comma, {XK_comma, XK_question});
    Map(display, slash, {XK_exclam, XK_section});
    XSync(display, False);
}

// Finds the lowest keycode that carries the keysym in any column, or 0, which is no valid keycode,
// when there is none.
int BoundKeycode(Display* display, KeySym keysym) {
    int first = 0, last = 0, width = 0;
    XDisplayKeycodes(display, &first, &last);
    KeySym* keysyms = XGetKeyboardMapping(display, first, last - first + 1, &width);
    int found = 0;
    for (int index = 0; index < (last - first + 1) * width && found == 0; ++index) {
        // The table holds width entries per key: with first 8 and width 7, index 15 belongs to
        // keycode 8 + 2 = 10.
        if (keysyms[index] == keysym) found = first + index / width;
    }
    XFree(keysyms);
    return found;
}

KeymapSnapshot::KeymapSnapshot(Display* display) : m_display(display) {
    XDisplayKeycodes(display, &m_minKeycode, &m_maxKeycode);
    const int count = m_maxKeycode - m_minKeycode + 1;
    KeySym* keysyms = XGetKeyboardMapping(display, m_minKeycode, count, &m_width);
    m_keymap.assign(keysyms, keysyms + count * m_width);
    XFree(keysyms);
}

// Writes the whole saved range back, so the display must still be open here.
KeymapSnapshot::~KeymapSnapshot() {
    XChangeKeyboardMapping(m_display, m_minKeycode, m_width, m_keymap.data(), m_maxKeycode - m_minKeycode + 1);
    // The mask covers all eight modifiers and the value 0 unlocks them, so a lock such as Caps
    // Lock does not carry over; the next call returns to the first group.
    XkbLockModifiers(m_display, XkbUseCoreKbd, 0xFF, 0);
    XkbLockGroup(m_display, XkbUseCoreKbd, 0);
    XSync(m_display, False);
}

std::string XEventLog::Describe(const std::vector<XLoggedEvent>& events) {
    std::string text;
    for (const XLoggedEvent& event : events) {
        text += "\n kind " + std::to_string(event.kind) + " keycode " + std::to_string(event.keycode) + " keysym " +
                std::to_string(event.keysym) + " state " + std::to_string(event.state);
    }
    return text;
}

#include "tests/support/xeventlog.h"

#include <X11/Xutil.h>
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
    attributes.override_redirect = True;
    m_window = XCreateWindow(m_display, RootWindow(m_display, screen), 0, 0, DisplayWidth(m_display, screen),
                             DisplayHeight(m_display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWEventMask | CWOverrideRedirect, &attributes);
    XMapRaised(m_display, m_window);
    XEvent event;
    do {
        XNextEvent(m_display, &event);
    } while (event.type != MapNotify || event.xmap.window != m_window);
    XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
    XSync(m_display, False);
    if (pipe(m_wakePipe) != 0) return;
    m_ready = true;
    m_thread = std::thread([this] { Run(); });
}

XEventLog::~XEventLog() {
    if (m_thread.joinable()) {
        const char stop = 1;
        [[maybe_unused]] ssize_t written = write(m_wakePipe[1], &stop, 1);
        m_thread.join();
    }
    for (const int descriptor : m_wakePipe) {
        if (descriptor >= 0) close(descriptor);
    }
    if (m_display) XCloseDisplay(m_display);
}

void XEventLog::Run() {
    for (;;) {
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            Record(event);
        }
        pollfd descriptors[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        poll(descriptors, 2, -1);
        if (descriptors[1].revents) return;
    }
}

void XEventLog::Record(XEvent& event) {
    XLoggedEvent logged;
    logged.kind = XLoggedEvent::KeyDown;
    switch (event.type) {
    case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        return;
    case KeyPress:
    case KeyRelease: {
        logged.kind = event.type == KeyPress ? XLoggedEvent::KeyDown : XLoggedEvent::KeyUp;
        logged.keycode = event.xkey.keycode;
        logged.state = event.xkey.state;
        char buffer[16];
        const int length = XLookupString(&event.xkey, buffer, sizeof buffer, &logged.keysym, nullptr);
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
            if (static_cast<unsigned char>(character) >= 0x20 && character != 0x7F) text += character;
        }
    }
    return text;
}

}  // namespace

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

// The window half of ScreenSource: the active window, the window under the
// pointer, their rectangles and visibility, and whether a window belongs to
// a terminal emulator. Windows vanish at any moment; a failed query only
// means "no such window".
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/x11source_x11.h"

namespace {

// WM_CLASS names of terminal emulators, compared without case.
const char* const consoleClasses[] = {
    "xterm", "uxterm", "rxvt", "urxvt", "urxvt-unicode", "aterm", "eterm", "st", "st-256color",
    "gnome-terminal", "gnome-terminal-server", "konsole", "xfce4-terminal", "lxterminal",
    "mate-terminal", "terminator", "tilix", "alacritty", "kitty", "foot", "qterminal",
    "terminology", "sakura", "roxterm", "termite", "wezterm", "org.wezfurlong.wezterm",
};

// A null name counts as empty. The lambda takes unsigned char because std::tolower is undefined
// for negative values, which a plain char above 0x7F may have.
std::string Lower(const char* text) {
    std::string result(text ? text : "");
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return result;
}

// Either half of WM_CLASS is enough, but it must match as a whole: "XTerm" matches "xterm",
// "xterm-2" does not.
bool IsConsoleClass(const XClassHint& hint) {
    const std::string name = Lower(hint.res_name);
    const std::string type = Lower(hint.res_class);
    for (const char* console : consoleClasses)
        if (name == console || type == console) return true;
    return false;
}

// The child of the root that contains window (the window manager's frame, or
// the window itself without one); 0 when it is gone.
Window TopLevel(ScreenSource::Impl& impl, Window window) {
    // Climbs one parent per round. For a client inside a frame, the first round finds the frame as
    // parent, the second finds the root and returns the frame. The bound of 64 ends the walk in
    // any case.
    for (int depth = 0; window != 0 && depth < 64; ++depth) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(impl.display, window, &root, &parent, &children, &count)) return 0;
        // Only the parent is wanted, yet Xlib allocates the child list on each call and leaves it
        // to the caller to free.
        if (children) XFree(children);
        if (parent == impl.root || parent == 0) return window;
        window = parent;
    }
    return 0;
}

// Searches depth first. A window that carries a class decides for its whole subtree, also when the
// answer is no; only windows without one, as frames may be, are searched further, down to depth
// more levels.
bool HasConsoleClass(ScreenSource::Impl& impl, Window window, int depth) {
    XClassHint hint{};
    if (XGetClassHint(impl.display, window, &hint)) {
        const bool console = IsConsoleClass(hint);
        XFree(hint.res_name);
        XFree(hint.res_class);
        return console;
    }
    if (depth == 0) return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(impl.display, window, &root, &parent, &children, &count)) return false;
    bool console = false;
    for (unsigned i = 0; i < count && !console; ++i) console = HasConsoleClass(impl, children[i], depth - 1);
    if (children) XFree(children);
    return console;
}

}  // namespace

uint32_t ScreenSource::ActiveWindow() {
    Impl& impl = *m_impl;
    if (impl.lost) return 0;
    Window active = 0;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A length of 1 asks for one 32-bit unit, which is one window id. Xlib delivers format 32
    // items as unsigned long, 8 bytes wide on 64-bit Linux, so the data is read through that type.
    if (XGetWindowProperty(impl.display, impl.root, impl.activeWindowAtom, 0, 1, False, XA_WINDOW, &type,
                           &format, &items, &after, &data) == Success && data) {
        if (type == XA_WINDOW && format == 32 && items == 1) active = Window(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    // Without a usable property the input focus is asked instead. PointerRoot and the root itself
    // name no particular window and count as none.
    if (active == 0) {
        int revert = 0;
        XGetInputFocus(impl.display, &active, &revert);
        if (active == PointerRoot || active == impl.root) active = 0;
    }
    const Window top = active ? TopLevel(impl, active) : 0;
    // The connection can break during any request above, so lost is tested again and the result
    // dropped if it did.
    return impl.lost ? 0 : uint32_t(top);
}

// Xlib's own reaction to a broken connection (declared in its internal
// header, whose min and max macros would break the standard library's).
extern "C" int _XIOError(Display* display);

namespace {

// A connection found broken by a request sent past Xlib: Xlib is told, so
// that it stops as it does when it finds the break itself (the exit handler
// notes the loss) rather than failing on the next request it queues.
bool ConnectionBrokenUnderXlib(ScreenSource::Impl& impl, xcb_connection_t* connection) {
    if (!xcb_connection_has_error(connection)) return false;
    if (!impl.lost) _XIOError(impl.display);
    impl.lost = true;
    return true;
}

}  // namespace

// The three questions of every cycle go out together and their replies come
// back together: one wait for X instead of three. Xlib hands its own queued
// requests over first, so the order of requests is kept.
bool ScreenSource::ActiveWindowAndPointer(uint32_t& active, int& x, int& y) {
    AskActiveWindowAndPointer();
    return ReceiveActiveWindowAndPointer(active, x, y);
}

// The questions are queued, not sent: the next request that waits for X
// (a screen read) takes them along, and their replies come in before its own.
void ScreenSource::AskActiveWindowAndPointer() {
    Impl& impl = *m_impl;
    impl.questions.asked = false;
    if (impl.lost) return;
    xcb_connection_t* connection = XGetXCBConnection(impl.display);
    if (!connection || ConnectionBrokenUnderXlib(impl, connection)) return;
    const xcb_window_t root = xcb_window_t(impl.root);
    impl.questions.property =
        xcb_get_property(connection, 0, root, xcb_atom_t(impl.activeWindowAtom), XCB_ATOM_WINDOW, 0, 1);
    impl.questions.focus = xcb_get_input_focus(connection);
    impl.questions.pointer = xcb_query_pointer(connection, root);
    impl.questions.asked = true;
}

bool ScreenSource::ReceiveActiveWindowAndPointer(uint32_t& active, int& x, int& y) {
    Impl& impl = *m_impl;
    active = 0;
    if (impl.lost) return false;
    xcb_connection_t* connection = XGetXCBConnection(impl.display);
    if (!impl.questions.asked || !connection) {
        active = ActiveWindow();
        return QueryPointer(x, y);
    }
    impl.questions.asked = false;
    const xcb_window_t root = xcb_window_t(impl.root);
    xcb_generic_error_t* error = nullptr;
    Window window = 0;
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, impl.questions.property, &error)) {
        if (reply->type == XCB_ATOM_WINDOW && reply->format == 32 && reply->value_len == 1)
            window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        std::free(reply);
    }
    std::free(std::exchange(error, nullptr));
    if (xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, impl.questions.focus, &error)) {
        if (window == 0 && reply->focus != XCB_INPUT_FOCUS_POINTER_ROOT && reply->focus != root) window = reply->focus;
        std::free(reply);
    }
    std::free(std::exchange(error, nullptr));
    bool pointerRead = false;
    if (xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection, impl.questions.pointer, &error)) {
        pointerRead = reply->same_screen != 0;
        if (pointerRead) {
            x = reply->root_x;
            y = impl.format.height - 1 - reply->root_y;
        }
        std::free(reply);
    }
    std::free(error);
    if (ConnectionBrokenUnderXlib(impl, connection)) return false;
    const Window top = window ? TopLevel(impl, window) : 0;
    active = impl.lost ? 0 : uint32_t(top);
    return pointerRead && !impl.lost;
}

uint32_t ScreenSource::WindowUnderPointer() {
    Impl& impl = *m_impl;
    if (impl.lost) return 0;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, x = 0, y = 0;
    unsigned mask = 0;
    // Asked relative to the root, child is the root's direct child under the pointer, so no climb
    // through TopLevel is needed. It is 0 over the bare desktop.
    if (!XQueryPointer(impl.display, impl.root, &root, &child, &rootX, &rootY, &x, &y, &mask)) return 0;
    return impl.lost ? 0 : uint32_t(child);
}

bool ScreenSource::IsWindowVisible(uint32_t window) {
    Impl& impl = *m_impl;
    if (impl.lost || window == 0) return false;
    XWindowAttributes attributes{};
    const bool found = XGetWindowAttributes(impl.display, window, &attributes) != 0;
    // IsViewable requires the window and its ancestors to be mapped; a mapped window inside an
    // unmapped parent does not count.
    return found && !impl.lost && attributes.map_state == IsViewable;
}

// The rectangle includes the window's border. On failure rect and viewable keep their old values;
// viewable may be null.
bool ScreenSource::QueryWindowRect(uint32_t window, DesktopRect& rect, bool* viewable) {
    Impl& impl = *m_impl;
    if (impl.lost || window == 0) return false;
    XWindowAttributes attributes{};
    Window child = 0;
    int x = 0, y = 0;
    // The position in the attributes is relative to the parent, so the window's own origin is
    // translated to root coordinates instead.
    const bool ok = XGetWindowAttributes(impl.display, window, &attributes) &&
                    XTranslateCoordinates(impl.display, window, impl.root, 0, 0, &x, &y, &child);
    if (!ok || impl.lost) return false;
    const int border = attributes.border_width;
    const int height = impl.format.height;
    rect.left = x - border;
    rect.right = x + attributes.width + border;
    // Here y counts upwards from the bottom of the screen, so top is the larger number: on a
    // screen 1080 high, a borderless window at y 100 with height 200 gets top 980 and bottom 780.
    rect.top = height - (y - border);
    rect.bottom = height - (y + attributes.height + border);
    if (viewable) *viewable = attributes.map_state == IsViewable;
    return true;
}

bool ScreenSource::IsConsoleWindow(uint32_t window) {
    Impl& impl = *m_impl;
    if (impl.lost || window == 0) return false;
    // Depth 2 covers the window, its children and its grandchildren, so a client inside a frame is
    // found when the frame is passed in.
    const bool console = HasConsoleClass(impl, window, 2);
    return console && !impl.lost;
}

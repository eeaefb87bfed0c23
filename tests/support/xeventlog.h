// Helpers for input tests on an X server of the test's own. XEventLog is a
// small X client: a window over the whole screen that
// holds the keyboard focus and records every key and button event it gets,
// with the keysym and text Xlib looks up for it at once (so a keysym bound
// only briefly to a spare keycode is still seen).
//
//   XEventLog log(":37");
//   ... inject "Hi" ...
//   ASSERT_TRUE(log.WaitForText("Hi", 3000));
//   ASSERT_TRUE(log.WaitFor([](const auto& events) { return events.size() >= 2; }, 3000));
#pragma once

#include <X11/Xlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct XLoggedEvent {
    enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp } kind = KeyDown;
    unsigned keycode = 0;
    unsigned state = 0;      // modifier and button state at the event
    KeySym keysym = NoSymbol;
    std::string text;        // Latin-1 text of a key press
    unsigned button = 0;
    int rootX = 0;
    int rootY = 0;
};

class XEventLog {
public:
    // Opens the display, maps the window and gives it the input focus.
    explicit XEventLog(const std::string& displayName);
    ~XEventLog();
    XEventLog(const XEventLog&) = delete;
    XEventLog& operator=(const XEventLog&) = delete;

    bool Ready() const { return m_ready; }

    using Predicate = std::function<bool(const std::vector<XLoggedEvent>&)>;
    // Waits until the recorded events satisfy the predicate; false on time-out.
    bool WaitFor(const Predicate& predicate, int timeoutMs);
    // Waits until the printable text typed so far equals the expected text.
    bool WaitForText(const std::string& expected, int timeoutMs);

    std::vector<XLoggedEvent> Events();
    // Text of the key presses that produced printable characters.
    std::string Text();
    void Clear();
    // Keysyms of the key presses, in order.
    std::vector<KeySym> PressedKeysyms();
    // One line per event, for a failing test to show what arrived.
    static std::string Describe(const std::vector<XLoggedEvent>& events);

private:
    void Run();
    void Record(XEvent& event);

    Display* m_display = nullptr;
    Window m_window = 0;
    bool m_ready = false;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<XLoggedEvent> m_events;
};

// Keymaps for layout tests, built with XChangeKeyboardMapping (which takes
// effect on Xvfb, unlike setxkbmap) on top of the server's US map.
// German-like: y and z swapped, ä on the key right of l, " on Shift+2 and @
// only on the AltGr level of q.
void LoadGermanLikeKeymap(Display* display);
// French-like: the digits only with Shift, a and q swapped.
void LoadFrenchLikeKeymap(Display* display);
// The key carrying the keysym now, read from the server rather than from
// Xlib's cache of the map; 0 for none.
int BoundKeycode(Display* display, KeySym keysym);

// Saves the server's keymap and, on destruction, puts it back and clears
// locked modifiers and groups.
class KeymapSnapshot {
public:
    explicit KeymapSnapshot(Display* display);
    ~KeymapSnapshot();
    KeymapSnapshot(const KeymapSnapshot&) = delete;
    KeymapSnapshot& operator=(const KeymapSnapshot&) = delete;

private:
    Display* m_display;
    int m_minKeycode = 0;
    int m_maxKeycode = 0;
    int m_width = 0;
    std::vector<KeySym> m_keymap;
};

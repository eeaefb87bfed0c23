// A small X client for input tests: a window over the whole screen that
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

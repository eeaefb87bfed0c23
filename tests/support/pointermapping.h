// Swaps the first and third pointer buttons of an X server, as a left-handed
// user would, and puts the old mapping back when done.
//
//   SwappedPointerButtons swapped(display);
//   ASSERT_TRUE(swapped.Active());
#pragma once

#include <X11/Xlib.h>

class SwappedPointerButtons {
public:
    // Retries while a button is held (the server refuses with MappingBusy).
    explicit SwappedPointerButtons(Display* display);
    ~SwappedPointerButtons() { Restore(); }
    SwappedPointerButtons(const SwappedPointerButtons&) = delete;
    SwappedPointerButtons& operator=(const SwappedPointerButtons&) = delete;

    // False when the server has fewer than three buttons or refused the swap.
    bool Active() const { return m_active; }
    // Puts the original mapping back; later calls do nothing.
    void Restore();

private:
    Display* m_display;
    unsigned char m_original[256] = {};
    int m_buttons = 0;
    bool m_active = false;
};

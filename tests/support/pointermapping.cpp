/*
 * Reads the server's button map, swaps its first and third entries and keeps the original for
 * Restore, which acts only after a successful swap.
 */
#include "tests/support/pointermapping.h"

#include <algorithm>
#include <chrono>
#include <thread>

SwappedPointerButtons::SwappedPointerButtons(Display* display) : m_display(display)
{
    m_buttons = XGetPointerMapping(m_display, m_original, sizeof m_original);
    if (m_buttons < 3)
        return;
    unsigned char swapped[256];
    std::copy(m_original, m_original + m_buttons, swapped);
    // A map of 1, 2, 3 becomes 3, 2, 1; further buttons keep their entries.
    std::swap(swapped[0], swapped[2]);
    int result;
    while ((result = XSetPointerMapping(m_display, swapped, m_buttons)) == MappingBusy)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    XSync(m_display, False);
    m_active = result == MappingSuccess;
}

void SwappedPointerButtons::Restore()
{
    if (!m_active)
        return;
    m_active = false;
    XSetPointerMapping(m_display, m_original, m_buttons);
    XSync(m_display, False);
}

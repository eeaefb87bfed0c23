// Extended key events: a viewer that lists pseudo-encoding -258 is told so
// by an empty pseudo-rectangle of that encoding in its next update, and then
// sends its keys as client message 255, sub-type 0, with the key's XT scan
// code beside the keysym. The server types such a key by its place, so the
// desktop's layout decides the character; a scan code of 0, or one that
// names no key, leaves the keysym to do it as for a plain KeyEvent.
//
//   U8 255, U8 0 (sub-type), U16 down flag, U32 keysym, U32 scan code
#pragma once

#include <cstdint>
#include <vector>

struct zebClientKeys {
    static constexpr int32_t Encoding = -258;
    static constexpr uint8_t Message = 255;
    static constexpr uint8_t KeyEventSubtype = 0;
    static constexpr size_t KeyEventLength = 10;  // after the type and sub-type

    // Takes the SetEncodings list (big-endian S32 each), under the update lock.
    void TakeList(const std::vector<uint8_t>& list);
    // The 12 bytes of the confirming pseudo-rectangle.
    static void WriteConfirmation(uint8_t* header);

    bool listed = false;      // the current list has it; read by the client thread
    bool confirmDue = false;  // under the update lock: the next update confirms it
};

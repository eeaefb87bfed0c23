// The keys and pointer buttons each viewer holds pressed, so that a viewer
// that leaves (or is cut off) mid-press does not leave them down on the
// desktop. What a viewer leaves behind is released only where no other
// viewer still holds it; keys of the local keyboard are never touched, since
// only what viewers pressed is ever recorded.
//
//   held.Press(id, XK_Super_L);
//   held.PressScanCode(id, 0x2A);               // left Shift, by its place
//   held.SetButtons(id, 0x01);
//   zebHeldInput::Left left = held.Leave(id);   // {XK_Super_L}, {0x2A}, 0x01
//
// Its lock is taken alone (never while waiting for another), so any thread
// may call it with or without the server's locks held.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

using zebClientId = int16_t;  // the server's client ids

class zebHeldInput {
public:
    struct Left {
        std::vector<uint32_t> keysyms;
        std::vector<uint32_t> scanCodes;  // keys pressed by their place
        uint8_t buttons = 0;  // RFB button mask
    };

    void Press(zebClientId id, uint32_t keysym);
    // False when the viewer did not hold the key.
    bool Release(zebClientId id, uint32_t keysym);
    bool Holds(zebClientId id, uint32_t keysym);
    // The same for keys a viewer pressed by their XT scan code.
    void PressScanCode(zebClientId id, uint32_t scanCode);
    bool ReleaseScanCode(zebClientId id, uint32_t scanCode);
    bool HoldsScanCode(zebClientId id, uint32_t scanCode);
    void SetButtons(zebClientId id, uint8_t mask);
    // Forgets the viewer; what it held that no other viewer holds.
    Left Leave(zebClientId id);

private:
    std::mutex m_lock;
    std::map<zebClientId, std::set<uint32_t>> m_keys;
    std::map<zebClientId, std::set<uint32_t>> m_scanCodes;
    std::map<zebClientId, uint8_t> m_buttons;
};

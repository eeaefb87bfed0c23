// Extended key events: keys by their place on the viewer's keyboard.
#include "desktop/zebkeyboard.h"
#include "platform/keystate.h"
#include "platform/zeblog.h"

namespace {

// Delete and the keypad's Delete, as XT scan codes.
constexpr uint32_t ScanDelete = 0xD3;
constexpr uint32_t ScanKeypadDelete = 0x53;

}  // namespace

bool zebKeyMapper::ScanCodeEvent(uint32_t anchor, uint32_t scanCode, uint32_t keysym, bool down) const {
    if (scanCode == 0 || !m_injectScanCode) return false;
    theLog.Print(9, "scan code key: code 0x%x keysym 0x%x down %d\n", scanCode, keysym, down);
    // The secure-attention sequence stays with the local user, whichever
    // way the viewer names the key.
    const bool deleteKey = scanCode == ScanDelete || scanCode == ScanKeypadDelete;
    if (down && deleteKey && m_keyDown(pm::VK_CTRL) && m_keyDown(pm::VK_ALT)) {
        theLog.Print(9, "Ctrl-Alt-Del pressed\n");
        return true;
    }
    return m_injectScanCode(anchor, scanCode, keysym, down ? 0 : 1);
}

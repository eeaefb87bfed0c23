// Where a viewer's input goes in the running program: pointer events to the
// hook library's injection, keys through the keyboard mapper.
#include "hooks/quirnhooks.h"
#include "desktop/zebkeyboard.h"
#include "server/zebserver.h"

namespace {

class HookInputSink : public zebInputSink {
public:
    void MouseEvent(uint32_t flags, int32_t x, int32_t y) override {
        HookMouseEvent(QuirnAnchor(), flags, x, y);
    }
    void KeyEvent(uint32_t keysym, bool down) override { ::KeyEvent(QuirnAnchor(), keysym, down); }
    bool ScanCodeEvent(uint32_t scanCode, uint32_t keysym, bool down) override {
        return ScanCodeKeyEvent(QuirnAnchor(), scanCode, keysym, down);
    }
    // The X server applies the user's button mapping to injected buttons as
    // well, so swapping them here too would undo it.
    bool ButtonsSwapped() override { return false; }
    int ScreenHeight() override { return QuirnScreenHeight(); }
};

}  // namespace

zebInputSink& zebDefaultInputSink() {
    static HookInputSink sink;
    return sink;
}

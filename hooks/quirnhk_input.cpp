// Input-injection side of the hook library (exports 6 and 7, and X's own
// keysym and scan-code entries). Every
// injection, from any client thread, runs under one lock: the pending
// message, the key state and the X connection are single shared slots, and
// one event must be complete before the next one starts.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hooks/keytables.h"
#include "hooks/quirnhk.h"
#include "hooks/xinject.h"

namespace quirnhk {
namespace {

constexpr uint32_t WM_VIOCHAR = 0x7B;  // marks a pending keyboard event

struct PendingMessage {
    uint32_t message = 0;
    uint32_t param1 = 0;
    uint32_t param2 = 0;
};

// The injection slots and the connection they go out on. A helper thread
// returns spare keycodes to the free pool once their hold time is over.
class Injection {
public:
    static Injection& Instance() {
        static Injection injection;
        return injection;
    }

    ~Injection() {
        {
            std::lock_guard held(m_lock);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_reaper.joinable()) m_reaper.join();
    }

    uint32_t Mouse(uint32_t flags, int32_t x, int32_t y) {
        std::lock_guard held(m_lock);
        m_pending = PendingMessage{0, (static_cast<uint32_t>(x) & 0xFFFF) | (static_cast<uint32_t>(y) << 16), 0};
        if (m_injector.Open()) m_injector.Pointer(flags, x, y);
        const uint32_t result = m_pending.param1;
        m_pending = {};
        return result;
    }

    uint32_t Keyboard(uint32_t virtualKey, uint32_t character, uint32_t flags) {
        std::lock_guard held(m_lock);
        m_keyState = MakeKeyState(static_cast<uint8_t>(virtualKey), static_cast<uint8_t>(character), flags);
        m_pending = PendingMessage{WM_VIOCHAR, 0, 0};
        uint32_t result = 0;
        if (m_injector.Open()) {
            // Every X client is a desktop application in the record's terms.
            const KeyboardRecord record = ComposeKeyboardRecord(m_keyState, m_injector.Modifiers(), true);
            m_pending.param1 = record.param1;
            m_pending.param2 = record.param2;
            result = Inject(record) ? 1 : 0;
        }
        m_pending = {};
        return result;
    }

    // A key the virtual keys cannot name: typed as its X keysym.
    uint32_t Keysym(uint32_t keysym, uint32_t flags) {
        std::lock_guard held(m_lock);
        if (!m_injector.Open()) return 0;
        const bool released = flags & 1;
        const bool done = m_injector.Key(keysym, 0, !released);
        if (released && m_injector.SparesBound() > 0) StartReaper();
        return done ? 1 : 0;
    }

    // A key named by its place on the keyboard; 0 when the keysym must serve.
    uint32_t ScanCode(uint32_t scanCode, uint32_t keysym, uint32_t flags) {
        std::lock_guard held(m_lock);
        if (!m_injector.Open()) return 0;
        return m_injector.ScanKey(scanCode, keysym, (flags & 1) == 0) ? 1 : 0;
    }

private:
    Injection() = default;

    // Turns the record into X key events: the key's own keysym (virtual key
    // or character) wherever the keymap has it, the scan code if nothing else.
    bool Inject(const KeyboardRecord& record) {
        const bool released = record.flags & KC_KEYUP;
        KeySym keysym = NoSymbol;
        if (m_keyState.virtualKey != 0) {
            keysym = VirtualKeyKeysym(m_keyState.virtualKey);
        } else if (m_keyState.character >= 0x20) {
            keysym = m_keyState.character;  // Latin-1 keysyms equal their character codes
        }
        const uint32_t scan = record.param1 >> 24;
        const KeyCode fallback = scan > 0 && scan < 0x60 ? static_cast<KeyCode>(scan + 8) : 0;
        const bool done = m_injector.Key(keysym, fallback, !released);
        if (released && m_injector.SparesBound() > 0) StartReaper();
        return done;
    }

    void StartReaper() {
        m_wake.notify_all();
        if (!m_reaper.joinable()) m_reaper = std::thread([this] { Reap(); });
    }

    void Reap() {
        std::unique_lock held(m_lock);
        while (!m_stopping) {
            const auto next = m_injector.FreeIdleSpares(false);
            if (next) {
                m_wake.wait_until(held, *next);
            } else {
                m_wake.wait(held);
            }
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::thread m_reaper;
    bool m_stopping = false;
    PendingMessage m_pending;
    KeyState m_keyState;
    XInjector m_injector;
};

}  // namespace
}  // namespace quirnhk

QUIRNHK_EXPORT uint32_t QX_mouse_event(uint32_t, uint32_t flags, int32_t x, int32_t y) {
    return quirnhk::Injection::Instance().Mouse(flags, x, y);
}

QUIRNHK_EXPORT uint32_t QX_keyb_event(uint32_t, uint32_t virtualKey, uint32_t character, uint32_t flags) {
    // Keys beyond F12 have no row in the key table.
    if ((virtualKey & 0xFF) > quirnhk::VK_F12) return 0;
    return quirnhk::Injection::Instance().Keyboard(virtualKey & 0xFF, character & 0xFF, flags);
}

QUIRNHK_EXPORT uint32_t QX_keysym_event(uint32_t, uint32_t keysym, uint32_t flags) {
    return quirnhk::Injection::Instance().Keysym(keysym, flags);
}

QUIRNHK_EXPORT uint32_t QX_scancode_event(uint32_t, uint32_t scanCode, uint32_t keysym, uint32_t flags) {
    return quirnhk::Injection::Instance().ScanCode(scanCode, keysym, flags);
}

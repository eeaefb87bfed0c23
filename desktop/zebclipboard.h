// The desktop side of the clipboard exchange. Text copied on the desktop
// after the first viewer arrived is offered to every viewer, and so is text
// selected there (the primary selection) while sharing it is on; text a
// viewer sends becomes the desktop's clipboard text. Viewers use LF line ends, the
// desktop clipboard contract CR LF; nothing else is converted here (the
// platform layer turns the contract into X's LF and UTF-8/Latin-1). Each
// change goes out twice, as Latin-1 for every viewer and as UTF-8 for those
// that take Unicode; each form is deduplicated on its own, so the Latin-1
// stream is what it always was.
//
// The desktop owns one zebClipboard as its first member:
//
//   zebClipboard m_clipboard{[this](const char* text) { host->SendClipboardText(text); }};
//   m_clipboard.Attach(hiddenWindow);        // Startup, once the window exists
//   case WM_DRAWCLIPBOARD: return m_clipboard.OnDrawClipboard(m_running, mp1);
//   m_clipboard.PutClipboardText(text);      // SetLocalClipboard, client thread
//   m_clipboard.Detach();                    // Shutdown, before the window goes
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/pmwin.h"

class zebClipboard {
public:
    // Receives viewer text (LF line ends) meant for every authenticated
    // client: the server's SendClipboardText. It must copy the text.
    using SendFn = std::function<void(const char* text)>;
    // Whether primary-selection changes go to viewers; read at each change.
    using ShareFn = std::function<bool()>;

    // sendUnicode receives the same texts as UTF-8.
    explicit zebClipboard(SendFn sendToViewers, ShareFn sharePrimary = nullptr, SendFn sendUnicode = nullptr);
    ~zebClipboard();
    zebClipboard(const zebClipboard&) = delete;
    zebClipboard& operator=(const zebClipboard&) = delete;

    // Makes the window the clipboard viewer: it receives WM_DRAWCLIPBOARD at
    // once and after every change of the clipboard. False when that fails.
    bool Attach(pm::HWND window);
    // Stops the notifications; safe to call when not attached.
    void Detach();

    // WM_DRAWCLIPBOARD in the viewer window's procedure, on the desktop
    // thread; running is the desktop thread's running flag, selection the
    // message's first parameter. Result 0.
    pm::MRESULT OnDrawClipboard(bool running, pm::MPARAM selection = 0);

    // A viewer's text into the desktop clipboard; the echo to every viewer
    // follows through the next notification.
    void PutClipboardText(const char* text);
    // The same for UTF-8 text.
    void PutClipboardUnicode(const char* utf8);

    bool Seen() const { return m_seen; }

private:
    void SendPrimary();
    // Offers a text read from the desktop (UTF-8, CR LF); only a primary
    // selection is compared with what went out last.
    void Offer(const std::string& text, bool primary);

    bool m_seen = false;  // set by the first notification, which is never passed on
    pm::HWND m_window = 0;
    SendFn m_send;
    ShareFn m_sharePrimary;
    // What viewers were sent last: a primary selection that holds the same
    // (a viewer's own text, which the desktop takes as both selections, or a
    // text both copied and selected) is not sent again.
    std::string m_lastSent;
    bool m_sentAny = false;
    SendFn m_sendUnicode;
    std::string m_lastSentUnicode;
    bool m_sentAnyUnicode = false;
};

// Line-end conversions between the two sides, exposed for tests.
// Drops every carriage return, wherever it stands (desktop → viewers).
std::string RemoveCarriageReturns(std::string_view text);
// Replaces every line feed by CR LF (viewers → desktop clipboard).
std::string LineFeedsToCrLf(std::string_view text);

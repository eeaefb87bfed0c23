#include "desktop/zebclipboard.h"

#include <utility>

#include "platform/clipboard.h"
#include "platform/x11clipboard.h"

std::string RemoveCarriageReturns(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char character : text) {
        if (character != '\r') result += character;
    }
    return result;
}

std::string LineFeedsToCrLf(std::string_view text) {
    std::string result;
    // Sized for the worst case, a text of line feeds only, so the appends do not reallocate.
    result.reserve(2 * text.size() + 1);
    for (const char character : text) {
        if (character == '\n') result += '\r';
        result += character;
    }
    return result;
}

zebClipboard::zebClipboard(SendFn sendToViewers, ShareFn sharePrimary, SendFn sendUnicode)
    : m_send(std::move(sendToViewers)), m_sharePrimary(std::move(sharePrimary)), m_sendUnicode(std::move(sendUnicode)) {}

zebClipboard::~zebClipboard() { Detach(); }

bool zebClipboard::Attach(pm::HWND window) {
    if (!pm::WinSetClipbrdViewer(window)) return false;
    m_window = window;
    return true;
}

void zebClipboard::Detach() {
    if (m_window == 0) return;
    pm::WinSetClipbrdViewer(0);
    m_window = 0;
}

pm::MRESULT zebClipboard::OnDrawClipboard(bool running, pm::MPARAM selection) {
    if (selection == pm::ClipbrdPrimary) {
        if (m_seen && running && m_sharePrimary && m_sharePrimary()) SendPrimary();
        return 0;
    }
    // The notification that comes with becoming the viewer describes text
    // copied before any viewer was connected: that is not passed on.
    if (m_seen && running) {
        std::string text;
        bool haveText = false;
        if (pm::WinOpenClipbrd()) {
            haveText = pm::WinQuerySelectionUtf8Text(pm::ClipbrdClipboard, text);
            pm::WinCloseClipbrd();
        }
        if (haveText) Offer(text, false);
    }
    m_seen = true;
    return 0;
}

void zebClipboard::SendPrimary() {
    std::string text;
    bool haveText = false;
    if (pm::WinOpenClipbrd()) {
        haveText = pm::WinQuerySelectionUtf8Text(pm::ClipbrdPrimary, text);
        pm::WinCloseClipbrd();
    }
    if (haveText) Offer(text, true);
}

void zebClipboard::Offer(const std::string& text, bool primary) {
    // The Latin-1 form is made exactly as the Latin-1 clipboard call makes it.
    if (m_send) {
        std::string latin1 = RemoveCarriageReturns(pm::cliptext::Utf8ToLatin1(text));
        if (!(primary && m_sentAny && latin1 == m_lastSent)) {
            m_lastSent = std::move(latin1);
            m_sentAny = true;
            m_send(m_lastSent.c_str());
        }
    }
    if (m_sendUnicode) {
        std::string utf8 = RemoveCarriageReturns(text);
        if (!(primary && m_sentAnyUnicode && utf8 == m_lastSentUnicode)) {
            m_lastSentUnicode = std::move(utf8);
            m_sentAnyUnicode = true;
            m_sendUnicode(m_lastSentUnicode.c_str());
        }
    }
}

void zebClipboard::PutClipboardText(const char* text) {
    const std::string converted = LineFeedsToCrLf(text ? text : "");
    // If the clipboard cannot be opened, the text is dropped.
    if (!pm::WinOpenClipbrd()) return;
    pm::WinEmptyClipbrd();
    pm::WinSetClipbrdText(converted);
    pm::WinCloseClipbrd();
}

void zebClipboard::PutClipboardUnicode(const char* utf8) {
    const std::string converted = LineFeedsToCrLf(utf8 ? utf8 : "");
    if (!pm::WinOpenClipbrd()) return;
    pm::WinEmptyClipbrd();
    pm::WinSetClipbrdUtf8Text(converted);
    pm::WinCloseClipbrd();
}

#include "desktop/zebclipboard.h"

#include <utility>

#include "platform/clipboard.h"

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
    result.reserve(2 * text.size() + 1);
    for (const char character : text) {
        if (character == '\n') result += '\r';
        result += character;
    }
    return result;
}

zebClipboard::zebClipboard(SendFn sendToViewers, ShareFn sharePrimary)
    : m_send(std::move(sendToViewers)), m_sharePrimary(std::move(sharePrimary)) {}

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
            haveText = pm::WinQueryClipbrdText(text);
            pm::WinCloseClipbrd();
        }
        if (haveText && m_send) {
            m_lastSent = RemoveCarriageReturns(text);
            m_sentAny = true;
            m_send(m_lastSent.c_str());
        }
    }
    m_seen = true;
    return 0;
}

void zebClipboard::SendPrimary() {
    std::string text;
    bool haveText = false;
    if (pm::WinOpenClipbrd()) {
        haveText = pm::WinQuerySelectionText(pm::ClipbrdPrimary, text);
        pm::WinCloseClipbrd();
    }
    if (!haveText || !m_send) return;
    text = RemoveCarriageReturns(text);
    if (m_sentAny && text == m_lastSent) return;
    m_lastSent = text;
    m_sentAny = true;
    m_send(m_lastSent.c_str());
}

void zebClipboard::PutClipboardText(const char* text) {
    const std::string converted = LineFeedsToCrLf(text ? text : "");
    if (!pm::WinOpenClipbrd()) return;
    pm::WinEmptyClipbrd();
    pm::WinSetClipbrdText(converted);
    pm::WinCloseClipbrd();
}

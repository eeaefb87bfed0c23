// A client's side of the extended clipboard: what a viewer that listed the
// pseudo-encoding has said it can take, what the desktop last offered it and
// the messages waiting for the update thread. Everything here is guarded by
// the update lock; the messages themselves are built (and compressed) by the
// update thread outside it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "encoding/clipboardmessages.h"

// Text of at most this many bytes (terminator included) is accepted from a
// viewer, as much as the Latin-1 cut text; the limit is announced in the
// capabilities, and a larger text ends the connection.
constexpr uint32_t ClipboardTextLimit = 1024 * 1024;

struct zebClipboardState {
    // One message for the update thread: caps, a flags-only message, or a
    // provide (text in CR LF form, none for a provide without text).
    struct Outgoing {
        uint32_t flags = 0;
        std::optional<std::string> text;
    };

    // The latest SetEncodings listed the pseudo-encoding.
    bool listed = false;
    bool capsSent = false;
    // What the viewer said it can do; until its capabilities arrive, the
    // usual set: text, with every action.
    uint32_t viewerFlags = clipmsg::ActionCaps | clipmsg::ActionRequest | clipmsg::ActionPeek |
                           clipmsg::ActionNotify | clipmsg::ActionProvide | clipmsg::FormatText;
    uint32_t viewerTextLimit = 20 * 1024 * 1024;
    // The desktop's text as this viewer knows of it (UTF-8, LF line ends, no
    // CR), and the text the viewer is known to hold: a desktop change to the
    // latter is the echo of the viewer's own text and is not offered back.
    std::optional<std::string> desktopText;
    std::optional<std::string> viewerText;
    std::deque<Outgoing> outbox;

    // Unicode text goes to this viewer instead of Latin-1 cut text.
    bool TakesUnicode() const { return listed && (viewerFlags & clipmsg::FormatText) != 0; }
};

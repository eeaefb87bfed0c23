// The extended clipboard of one client: Unicode text both ways for a viewer
// that listed the pseudo-encoding. The desktop's changes are announced with
// notify (or provided at once to a viewer that takes no notify), the viewer
// asks with request; the viewer's changes are asked for as soon as it
// announces them. A viewer's own text coming back from the desktop is not
// offered to it again, and text a viewer provides that the desktop already
// holds is not set again, so two viewers cannot keep each other busy.
// Anything malformed or beyond the announced limit ends that connection.
#include <utility>
#include <vector>

#include "desktop/zebclipboard.h"
#include "platform/vsocket.h"
#include "platform/x11clipboard.h"
#include "platform/zeblog.h"
#include "server/zebclient.h"

namespace {

constexpr uint32_t OurActions = clipmsg::ActionCaps | clipmsg::ActionRequest | clipmsg::ActionPeek |
                                clipmsg::ActionNotify | clipmsg::ActionProvide;

// Text as the desktop and viewers compare it: well-formed, without CR.
std::string Comparable(std::string_view text) {
    return RemoveCarriageReturns(pm::cliptext::ValidUtf8(text));
}

std::vector<uint8_t> Build(const zebClipboardState::Outgoing& message) {
    using namespace clipmsg;
    if (message.flags & ActionCaps) {
        std::array<uint32_t, FormatCount> limits{};
        limits[0] = ClipboardTextLimit;
        return BuildCaps(ServerCutText, message.flags, limits);
    }
    if (message.flags & ActionProvide) return BuildProvide(ServerCutText, message.text ? &*message.text : nullptr);
    return BuildFlags(ServerCutText, message.flags);
}

}  // namespace

// ------------------------------------------------- update lock held

void zebClient::SetExtendedClipboard(bool listed) {
    zebClipboardState& state = m_clipboardState;
    state.listed = listed;
    if (!listed || state.capsSent) return;
    state.capsSent = true;
    state.outbox.push_back({OurActions | clipmsg::FormatText, std::nullopt});
    WakeUpdateThread();
}

// The desktop's text for this viewer: what fits its limit, in wire form.
std::optional<std::string> zebClient::DesktopTextForViewer() const {
    const zebClipboardState& state = m_clipboardState;
    if (!state.desktopText) return std::nullopt;
    std::string wire = pm::cliptext::LfToCrLf(*state.desktopText);
    if (wire.size() + 1 > state.viewerTextLimit) return std::nullopt;
    return wire;
}

void zebClient::QueueClipboardUnicode(const char* utf8) {
    RecursiveLock lock(GetUpdateLock());
    zebClipboardState& state = m_clipboardState;
    if (!state.TakesUnicode()) return;
    state.desktopText = Comparable(utf8 ? utf8 : "");
    if (state.viewerText == state.desktopText) return;
    state.viewerText.reset();
    std::optional<std::string> wire = DesktopTextForViewer();
    if (state.viewerFlags & clipmsg::ActionNotify) {
        state.outbox.push_back({clipmsg::ActionNotify | (wire ? clipmsg::FormatText : 0), std::nullopt});
    } else if ((state.viewerFlags & clipmsg::ActionProvide) && wire) {
        state.viewerText = state.desktopText;
        state.outbox.push_back({clipmsg::ActionProvide, std::move(wire)});
    }
    WakeUpdateThread();
}

// ------------------------------------------------- the update thread

void zebClient::SendClipboardMessages(std::deque<zebClipboardState::Outgoing>& messages) {
    for (const zebClipboardState::Outgoing& message : messages) {
        const std::vector<uint8_t> bytes = Build(message);
        if (!m_socket->SendExact(bytes.data(), bytes.size())) {
            CloseConnection();
            return;
        }
    }
}

// ------------------------------------------------- the client thread

bool zebClientThread::ExtendedClipboardListed() {
    RecursiveLock lock(m_client->GetUpdateLock());
    return m_client->m_clipboardState.listed;
}

bool zebClientThread::HandleExtendedClipboard(uint32_t size) {
    zebClient& client = *m_client;
    if (size > clipmsg::MaxPayload(ClipboardTextLimit)) {
        client.m_inputLog.Print(0, "zebclient : extended clipboard message of %u bytes refused\n", size);
        return false;
    }
    std::vector<uint8_t> payload(size);
    if (!m_socket->ReadExact(payload.data(), size)) return false;
    clipmsg::Message message;
    const clipmsg::Fault fault = clipmsg::Parse(payload.data(), size, ClipboardTextLimit, message);
    if (fault != clipmsg::Fault::None) {
        client.m_inputLog.Print(0, "zebclient : extended clipboard message refused (%s)\n", clipmsg::FaultName(fault));
        return false;
    }
    std::optional<std::string> toDesktop;
    {
        RecursiveLock lock(client.GetUpdateLock());
        toDesktop = client.TakeClipboardMessage(message);
    }
    if (toDesktop) m_server->SetLocalClipboardUnicode(toDesktop->c_str());
    return true;
}

// Acts on one viewer message; returns text for the desktop (UTF-8, LF).
std::optional<std::string> zebClient::TakeClipboardMessage(const clipmsg::Message& message) {
    using namespace clipmsg;
    zebClipboardState& state = m_clipboardState;
    const uint32_t flags = message.flags;
    const bool text = (flags & FormatText) != 0;
    if (flags & ActionCaps) {
        state.viewerFlags = flags;
        state.viewerTextLimit = message.limits[0] != 0 ? message.limits[0] : zebClipboardState().viewerTextLimit;
        return std::nullopt;
    }
    if (flags & ActionProvide) {
        if (!message.text) return std::nullopt;
        const std::string comparable = Comparable(*message.text);
        state.viewerText = comparable;
        if (state.desktopText == comparable) return std::nullopt;
        state.desktopText = comparable;
        return pm::cliptext::CrLfToLf(pm::cliptext::ValidUtf8(*message.text));
    }
    if ((flags & ActionRequest) && text) {
        std::optional<std::string> wire = DesktopTextForViewer();
        if (wire) state.viewerText = state.desktopText;
        state.outbox.push_back({ActionProvide, std::move(wire)});
    }
    if (flags & ActionPeek)
        state.outbox.push_back({ActionNotify | (DesktopTextForViewer() ? FormatText : 0), std::nullopt});
    if (flags & ActionNotify) {
        state.viewerText.reset();
        if (text) state.outbox.push_back({ActionRequest | FormatText, std::nullopt});
    }
    if (!state.outbox.empty()) WakeUpdateThread();
    return std::nullopt;
}

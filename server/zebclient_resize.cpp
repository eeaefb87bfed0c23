// zebClient and screens that change size: which viewers follow a new size,
// the size updates they are sent (with no pixels in them, the whole screen
// following in the next update) and the viewer's own request for a size.
#include <cstring>

#include "desktop/zebbuffer.h"
#include "platform/vsocket.h"
#include "platform/zeblog.h"
#include "server/zebclient.h"

namespace {

// The screens a request can carry: the count is one byte.
constexpr size_t MaxRequestScreens = 255;

}  // namespace

// ------------------------------------------------------------ client side

void zebClient::SetSizeListing(const zebSizeListing& listing) {
    // The layout is read before the update lock is taken: the update thread
    // then finds it known and asks no X server while holding the lock.
    if (listing.extended) m_server->CurrentScreenLayout();
    RecursiveLock lock(GetUpdateLock());
    m_size.listing = listing;
    m_encodeMgr.SetKeepsStreamOnResize(listing.Any());
}

bool zebClient::FollowScreenSize(const zebSizeAnswer& answer) {
    RecursiveLock lock(GetUpdateLock());
    if (!m_size.listing.Any() || m_refused) return false;
    m_localFormatChanged = true;
    m_size.resized = true;
    m_size.due = true;
    m_size.answer = answer;
    WakeUpdateThread();
    return true;
}

void zebClient::QueueSizeAnswer(const zebSizeAnswer& answer) {
    RecursiveLock lock(GetUpdateLock());
    m_size.due = true;
    m_size.answer = answer;
    WakeUpdateThread();
}

// A viewer that lists the extended size learns the layout from the answer
// to every full request, except one that answers a size update: a viewer
// that asks for the whole screen after each size would otherwise get
// nothing but sizes.
void zebClient::NoteFullRequest() {
    if (!m_size.listing.extended || m_size.lastWasSize || m_size.due) return;
    m_size.due = true;
    m_size.answer = zebSizeAnswer();
}

void zebClient::ApplyScreenSize() {
    if (!m_size.resized) return;
    m_size.resized = false;
    m_screenRect = m_framebuffer->ScreenRect();
    // A request still open was made for the old screen: it stands for the
    // whole of the new one. Nothing of the old picture is of any use, so no
    // copy of it may be sent.
    if (!m_requested.is_empty()) m_requested = rfb::Region(m_screenRect);
    m_updateTracker.clear();
    m_updateTracker.mark_changed(rfb::Region(m_screenRect));
    m_pointerRect = m_pointerRect.intersect(m_screenRect);
    // The whole new picture is sent exactly: nothing of the old one is left
    // for a lossless pass to mend.
    m_lossy.clear();
    if (!m_framebuffer->LocalFormat().trueColour) m_paletteChanged = true;
}

bool zebClient::SizeUpdateDue() const {
    return (m_size.due || m_size.resized) && !m_requested.is_empty();
}

std::vector<uint8_t> zebClient::TakeSizeUpdate() {
    if (!m_size.due || m_requested.is_empty()) return {};
    m_size.due = false;
    ScreenLayout layout = m_server->LastScreenLayout();
    // The size is the one this viewer's pixels follow; the monitors only
    // when they were read for that size.
    if (layout.width != m_screenRect.width() || layout.height != m_screenRect.height()) {
        layout.width = m_screenRect.width();
        layout.height = m_screenRect.height();
        layout.areas = {ScreenArea{0, 0, 0, layout.width, layout.height}};
    }
    std::vector<uint8_t> message = zebSizeUpdate(m_size.listing, m_size.answer, layout);
    if (!message.empty()) m_requested.clear();
    return message;
}

bool zebClient::SendSizeUpdate(const std::vector<uint8_t>& message) {
    if (m_socket->SendExact(message.data(), message.size())) return true;
    theLog.Print(0, "zebclient : failed to send RFB message to client\n");
    CloseConnection();
    return false;
}

// ------------------------------------------------------------ client thread

// A request from a viewer that never listed the extended size is a message
// the session does not know, as before sizes could change.
bool zebClientThread::HandleSetDesktopSize() {
    uint8_t header[zebSizeRequestHeader];
    if (!m_socket->ReadExact(header, sizeof header)) return false;
    const size_t count = zebSizeRequestScreens(header);
    uint8_t screens[MaxRequestScreens * zebSizeScreenBytes];
    if (count > 0 && !m_socket->ReadExact(screens, count * zebSizeScreenBytes)) return false;
    zebClient& client = *m_client;
    {
        RecursiveLock lock(client.GetUpdateLock());
        if (!client.m_size.listing.extended) {
            theLog.Print(9, "zebclient : msg: Unknown message, so fail!\n");
            return false;
        }
    }
    const zebSizeRequest request = zebParseSizeRequest(header, screens);
    client.m_inputLog.Print(1, "zebclient : %s asks for a screen of %dx%d, %zu screens\n", client.GetPeer(),
                            request.width, request.height, count);
    bool followed = false;
    const zebSizeStatus status = m_server->ResizeDesktop(client.GetId(), request, &followed);
    if (status != zebSizeStatus::Done)
        client.m_inputLog.Print(1, "zebclient : screen size refused (%u)\n", unsigned(status));
    if (!followed) client.QueueSizeAnswer(zebSizeAnswer{zebSizeReason::ThisViewer, status});
    return true;
}

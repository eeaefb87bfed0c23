// Continuous updates and fences. A viewer that lists the continuous-updates
// pseudo-encoding is told at once (EndOfContinuousUpdates) that it may turn
// them on; once it has, the area it named counts as requested for good, so
// every change there is sent without waiting a round trip for a request.
// Fences are answered in order with the viewer's payload; a viewer that
// lists them is sent a fence of its own, and with continuous updates one
// after every update, whose answers pace the updates (encoding/zebpacing.h):
// what is in flight stays about a round trip of the link's rate, so that
// the link stays busy while the answer to a click waits behind little.
// A viewer that lists neither is sent exactly what it was before.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "encoding/rfbbytes.h"
#include "platform/vsocket.h"
#include "platform/zeblog.h"
#include "server/zebclient.h"

namespace {

constexpr int32_t FenceEncoding = -312;
constexpr int32_t ContinuousUpdatesEncoding = -313;
constexpr uint8_t EndOfContinuousUpdates = 150;
constexpr uint8_t FenceMessage = 248;

constexpr uint32_t BlockBefore = 1u << 0;
constexpr uint32_t BlockAfter = 1u << 1;
constexpr uint32_t SyncNext = 1u << 2;
constexpr uint32_t FenceRequest = 1u << 31;
constexpr uint32_t KnownFlags = BlockBefore | BlockAfter | SyncNext | FenceRequest;
constexpr size_t MaxFencePayload = 64;
// The payload of the server's own fences: a marker and the fence's number.
constexpr uint8_t PacingMarker[] = {'Q', 'P'};
constexpr size_t PacingPayload = sizeof PacingMarker + 4;
// Continuous updates for a viewer without fences: no new update while more
// than this waits in the kernel, looked at this often.
constexpr size_t UnfencedBacklog = 64 * 1024;
constexpr int UnfencedPollMs = 10;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> Fence(uint32_t flags, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> message(9 + length, 0);
    message[0] = FenceMessage;
    rfbbytes::Put32(message.data() + 4, flags);
    message[8] = uint8_t(length);
    if (length != 0) std::memcpy(message.data() + 9, payload, length);
    return message;
}

std::vector<uint8_t> PacingFence(uint32_t number) {
    uint8_t payload[PacingPayload];
    std::memcpy(payload, PacingMarker, sizeof PacingMarker);
    rfbbytes::Put32(payload + sizeof PacingMarker, number);
    return Fence(FenceRequest, payload, sizeof payload);
}

}  // namespace

// ------------------------------------------------ client (update lock held)

void zebClient::TakeContinuousListing(const std::vector<uint8_t>& list) {
    bool fences = false, continuous = false;
    for (size_t at = 0; at + 4 <= list.size(); at += 4) {
        const int32_t encoding = int32_t(rfbbytes::Get32(&list[at]));
        fences = fences || encoding == FenceEncoding;
        continuous = continuous || encoding == ContinuousUpdatesEncoding;
    }
    // Each is announced once per connection, when first listed: the fence
    // shows the viewer that fences are understood, EndOfContinuousUpdates
    // that it may turn continuous updates on.
    if (fences && !m_continuous.fencesListed)
        QueueContinuousMessage(PacingFence(m_continuous.pacing.FenceSent(m_socket->BytesSent() + 9 + PacingPayload,
                                                                          Now())));
    if (continuous && !m_continuous.continuousListed) QueueContinuousMessage({EndOfContinuousUpdates});
    m_continuous.fencesListed = m_continuous.fencesListed || fences;
    m_continuous.continuousListed = m_continuous.continuousListed || continuous;
}

void zebClient::QueueContinuousMessage(std::vector<uint8_t> message) {
    m_continuous.outbox.push_back(std::move(message));
    ++m_continuous.queued;
    WakeUpdateThread();
}

// Without fences nothing tells the link's rate: the kernel's queue is kept
// short instead, so that the answer to a click waits behind little.
bool zebClient::UpdatesPaced() const {
    if (!m_continuous.enabled) return false;
    if (!m_continuous.fencesListed) return m_socket->UnsentBytes() > long(UnfencedBacklog);
    return !m_continuous.pacing.MaySend(m_socket->BytesSent());
}

// How long the update thread may sleep: until the lossless pass is due,
// and while the kernel's queue of a viewer without fences drains, a moment.
int zebClient::MillisecondsToWait() const {
    const int refresh = MillisecondsUntilRefresh();
    if (!m_continuous.enabled || m_continuous.fencesListed || !UpdatesPaced()) return refresh;
    return refresh < 0 ? UnfencedPollMs : std::min(refresh, UnfencedPollMs);
}

// Client thread: until the update thread has written the first `queued`
// messages, or cannot.
void zebClient::WaitForContinuousMessages(uint64_t queued) {
    while (m_continuous.written < queued && m_updateThread && m_protocolDisableCount == 0 && !m_refused &&
           !m_socket->PeerClosed())
        m_updateThread->m_sync->timedwait(200);
}

// A paced update on a link that may be idle goes behind a fence of its
// own, which times the link without the update.
void zebClient::NoteUpdateTaken(std::deque<std::vector<uint8_t>>& messages) {
    if (!m_continuous.enabled || !m_continuous.fencesListed) return;
    uint64_t sent = m_socket->BytesSent();
    for (const std::vector<uint8_t>& message : messages) sent += message.size();
    if (m_continuous.pacing.FenceFirst()) {
        messages.push_back(PacingFence(m_continuous.pacing.FenceSent(sent + 9 + PacingPayload, Now())));
        ++m_continuous.queued;
        sent += messages.back().size();
    }
    m_continuous.pacing.UpdateStarted(sent, Now());
}

// The answer to one of the server's own fences: the pacing learns the link
// from it, and the JPEG quality follows the time the update kept the link
// busy.
void zebClient::NoteFenceAnswer(const uint8_t* payload, size_t length) {
    if (length != PacingPayload || std::memcmp(payload, PacingMarker, sizeof PacingMarker) != 0 ||
        !m_continuous.pacing.FenceAnswered(rfbbytes::Get32(payload + sizeof PacingMarker), Now())) {
        m_inputLog.Print(8, "zebclient : %s answered a fence that was not asked; ignored\n", GetPeer());
        return;
    }
    const double occupied = m_continuous.pacing.LastUpdateSeconds();
    if (m_continuous.enabled && occupied >= 0 && m_encodeMgr.Options().JpegAllowed()) {
        const int before = m_linkQuality.Level();
        m_linkQuality.SetCeiling(m_encodeMgr.Options().qualityLevel);
        m_linkQuality.UpdateOccupied(occupied);
        if (m_linkQuality.Level() != before)
            theLog.Print(9, "zebclient : JPEG quality level %d for %s (the last update kept the link %.0f ms)\n",
                         m_linkQuality.Level(), GetPeer(), occupied * 1000);
    }
    // The link has room again: the screen is read now, as for a request.
    if (m_continuous.enabled && m_desktop && !UpdatesPaced()) m_desktop->WakeUp();
    WakeUpdateThread();
}

// ------------------------------------------- update thread (lock not held)

void zebClient::SendContinuousMessages(std::deque<std::vector<uint8_t>>& messages) {
    bool failed = false;
    for (const std::vector<uint8_t>& message : messages)
        failed = failed || !m_socket->SendExact(message.data(), message.size());
    if (failed) CloseConnection();
    // Written or not, they are done with: a client thread waiting on a
    // BlockAfter fence goes on (and finds the connection closed).
    RecursiveLock lock(GetUpdateLock());
    m_continuous.written += messages.size();
    if (m_updateThread) m_updateThread->m_sync->broadcast();
}

void zebClient::SendPacingFence(bool updateSent) {
    std::vector<uint8_t> fence;
    {
        RecursiveLock lock(GetUpdateLock());
        if (!updateSent || !m_continuous.enabled || !m_continuous.fencesListed) return;
        fence = PacingFence(m_continuous.pacing.FenceSent(m_socket->BytesSent() + 9 + PacingPayload, Now()));
    }
    if (!m_socket->SendExact(fence.data(), fence.size())) CloseConnection();
}

// ----------------------------------------------------------- client thread

bool zebClientThread::HandleFence() {
    uint8_t header[8];
    if (!m_socket->ReadExact(header, sizeof header)) return false;
    const uint32_t flags = rfbbytes::Get32(header + 3);
    const size_t length = header[7];
    zebClient& client = *m_client;
    if (length > MaxFencePayload) {
        theLog.Print(8, "zebclient : %s sent a fence of %zu bytes (at most %zu); closing\n", client.GetPeer(),
                     length, MaxFencePayload);
        return false;
    }
    std::vector<uint8_t> payload(length);
    if (length != 0 && !m_socket->ReadExact(payload.data(), length)) return false;
    if ((flags & ~KnownFlags) != 0)
        client.m_inputLog.Print(8, "zebclient : fence from %s with unknown flags 0x%08x; they are left out\n",
                                client.GetPeer(), flags & ~KnownFlags);
    RecursiveLock lock(client.GetUpdateLock());
    if (!client.m_continuous.fencesListed) {
        client.m_inputLog.Print(8, "zebclient : %s sent a fence without listing fences; ignored\n", client.GetPeer());
        return true;
    }
    if ((flags & FenceRequest) == 0) {
        client.NoteFenceAnswer(payload.data(), payload.size());
        return true;
    }
    return AnswerFence(flags, payload);
}

// Everything before the fence has taken effect: the answer goes ahead of
// any update taken after it (BlockBefore). BlockAfter: the next message is
// read once the answer is written. SyncNext: the answer goes where the
// next message takes effect, so the update thread waits until it has.
bool zebClientThread::AnswerFence(uint32_t flags, const std::vector<uint8_t>& payload) {
    zebClient& client = *m_client;
    const uint32_t answered = flags & (BlockBefore | BlockAfter | SyncNext);
    std::vector<uint8_t> answer = Fence(answered, payload.data(), payload.size());
    if ((flags & SyncNext) != 0 && (flags & BlockAfter) == 0 && !m_syncPending) {
        client.DisableProtocol();
        m_syncAnswer = std::move(answer);
        m_syncPending = true;
        m_syncArmed = false;
        return true;
    }
    client.QueueContinuousMessage(std::move(answer));
    if ((flags & BlockAfter) != 0) client.WaitForContinuousMessages(client.m_continuous.queued);
    return true;
}

void zebClientThread::AfterMessage() {
    if (!m_syncPending) return;
    if (!m_syncArmed) {
        m_syncArmed = true;  // the fence itself; the next message is the one
        return;
    }
    zebClient& client = *m_client;
    {
        RecursiveLock lock(client.GetUpdateLock());
        client.QueueContinuousMessage(std::move(m_syncAnswer));
    }
    m_syncAnswer.clear();
    m_syncPending = false;
    client.EnableProtocol();
}

bool zebClientThread::HandleEnableContinuousUpdates() {
    uint8_t message[9];
    if (!m_socket->ReadExact(message, sizeof message)) return false;
    const bool enable = message[0] != 0;
    const int x = rfbbytes::Get16(message + 1), y = rfbbytes::Get16(message + 3);
    const int width = rfbbytes::Get16(message + 5), height = rfbbytes::Get16(message + 7);
    zebClient& client = *m_client;
    RecursiveLock lock(client.GetUpdateLock());
    ZEBLogLimit& log = client.m_inputLog;
    if (!client.m_continuous.continuousListed) {
        log.Print(8, "zebclient : %s asked for continuous updates without listing them; ignored\n", client.GetPeer());
        return true;
    }
    if (!enable) {
        // What is still requested is what the viewer asked for outside the
        // area; inside it nothing more goes unasked.
        if (client.m_continuous.enabled) client.m_requested = client.m_requested.subtract(client.m_continuous.area);
        client.m_continuous.enabled = false;
        client.m_continuous.area.clear();
        theLog.Print(9, "zebclient : continuous updates off for %s\n", client.GetPeer());
        client.QueueContinuousMessage({EndOfContinuousUpdates});
        return true;
    }
    const Rect area = Rect(x, y, x + width, y + height).intersect(client.m_screenRect);
    if (area.is_empty()) {
        log.Print(8, "zebclient : %s asked for continuous updates of %dx%d at %d,%d, outside the %dx%d screen; "
                     "ignored\n", client.GetPeer(), width, height, x, y, client.m_screenRect.width(),
                  client.m_screenRect.height());
        return true;
    }
    if (client.m_continuous.enabled) client.m_requested = client.m_requested.subtract(client.m_continuous.area);
    client.m_continuous.enabled = true;
    client.m_continuous.area = rfb::Region(area);
    client.m_requested = client.m_requested.unite(client.m_continuous.area);
    theLog.Print(9, "zebclient : continuous updates on for %s, %dx%d at %d,%d\n", client.GetPeer(), area.width(),
                 area.height(), area.x1, area.y1);
    client.WakeUpdateThread();
    return true;
}

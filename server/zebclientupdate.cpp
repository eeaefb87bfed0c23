// The client update pipeline: the update thread that turns the changes a
// viewer asked for into FramebufferUpdate messages, the pause protocol that
// lets the client thread change the encoder safely, and the server-to-client
// messages ServerCutText and SetColourMapEntries.
#include <cstring>
#include <vector>

#include "platform/zeblog.h"
#include "desktop/zebbuffer.h"
#include "encoding/rfbbytes.h"
#include "platform/vsocket.h"
#include "server/zebclient.h"

namespace {

using rfbbytes::Put16;
using rfbbytes::Put32;

}  // namespace

// ------------------------------------------------------------ the tracker

void zebClient::ClientUpdateTracker::mark_changed(const rfb::Region& region) {
    rfb::SimpleUpdateTracker::mark_changed(region);
    m_owner->WakeUpdateThread();
}

void zebClient::ClientUpdateTracker::mark_copied(const rfb::Region& dest, const Point& delta) {
    rfb::SimpleUpdateTracker::mark_copied(dest, delta);
    m_owner->WakeUpdateThread();
}

// ------------------------------------------- client operations (update lock)

void zebClient::WakeUpdateThread() {
    if (!m_updateThread && !m_updateThreadClosed) {
        auto* thread = new zebClientUpdateThread;
        if (thread->Init(this)) {
            m_updateThread = thread;
        } else {
            zebClientUpdateThread::Discard(thread);
            Kill();
        }
    }
    if (m_updateThread) m_updateThread->Trigger();
}

void zebClient::StopUpdateThread() {
    zebClientUpdateThread* thread;
    {
        RecursiveLock lock(GetUpdateLock());
        m_updateThreadClosed = true;
        thread = m_updateThread;
        m_updateThread = nullptr;
        if (thread) thread->Kill();
    }
    if (thread) thread->join(nullptr);
}

void zebClient::NotifyPointerMoved() {
    RecursiveLock lock(GetUpdateLock());
    m_pointerMoved = true;
    if (PointerPositionDue()) {
        m_ownPointer.positionDue = true;
        WakeUpdateThread();
    }
}

void zebClient::QueueClipboardText(const char* text) {
    RecursiveLock lock(GetUpdateLock());
    if (m_clipboardState.TakesUnicode()) return;
    m_clipboardText = std::make_unique<std::string>(text ? text : "");
    WakeUpdateThread();
}

void zebClient::NotifyPaletteChanged() {
    RecursiveLock lock(GetUpdateLock());
    m_paletteChanged = true;
}

// Called by the desktop thread, which must not wait for an update thread
// that may be blocked on a viewer that stopped reading: the change is noted,
// and whoever next changes or uses the encoder under the update lock
// applies it first.
void zebClient::NotifyLocalFormatChanged() {
    RecursiveLock lock(GetUpdateLock());
    m_localFormatChanged = true;
}

void zebClient::ApplyLocalFormat() {
    if (!m_localFormatChanged) return;
    m_localFormatChanged = false;
    theLog.Print(0, "zebclient : updating local pixel format\n");
    if (m_encodeMgr.Encoder()) m_encodeMgr.RefreshLocalFormat();
    ApplyScreenSize();
}

bool zebClient::HasRequestedChange() const {
    return !m_updateTracker.changed_area().intersect(m_requested).is_empty() ||
           !m_updateTracker.copied_area().intersect(m_requested).is_empty();
}

bool zebClient::TakesCopies() {
    RecursiveLock lock(GetUpdateLock());
    return m_updateTracker.copies_allowed();
}

bool zebClient::IsWaitingForUpdate() {
    RecursiveLock lock(GetUpdateLock());
    // While its updates wait for the link, a viewer of continuous updates
    // waits for nothing: the desktop reads the screen for it once the link
    // has room, so that the update then sent is the screen of that moment,
    // as with a request.
    return !m_requested.is_empty() && !UpdatesPaced() && (!HasRequestedChange() || PicturesHeld());
}

void zebClient::SyncUpdateThread(bool enabled) {
    theLog.Print(9, enabled ? "zebclient : enable update thread\n" : "zebclient : disable update thread\n");
    m_updateThread->m_enabled = enabled;
    m_updateThread->m_signal->signal();
    // Condition waits may wake spuriously: wait for the thread's own mark.
    const unsigned seen = m_syncCount;
    while (m_updateThread && m_syncCount == seen) m_updateThread->m_sync->wait();
    theLog.Print(9, "zebclient : enable/disable synced\n");
}

void zebClient::DisableProtocol() {
    RecursiveLock lock(GetUpdateLock());
    if (m_protocolDisableCount++ == 0 && m_updateThread) SyncUpdateThread(false);
}

void zebClient::EnableProtocol() {
    RecursiveLock lock(GetUpdateLock());
    if (m_protocolDisableCount == 0) {
        theLog.Print(0, "zebclient : protocol enabled too many times!\n");
        CloseConnection();
        return;
    }
    if (--m_protocolDisableCount == 0 && m_updateThread) SyncUpdateThread(true);
}

void zebClient::CloseConnection() {
    if (m_socket) m_socket->Shutdown();
}

// ---------------------------------------------------------- update thread

bool zebClientUpdateThread::Init(zebClient* client) {
    theLog.Print(9, "zebclient : init update thread\n");
    m_client = client;
    {
        RecursiveLock lock(client->GetUpdateLock());
        m_signal = std::make_unique<RecursiveCondition>(client->GetUpdateLock());
        m_sync = std::make_unique<RecursiveCondition>(client->GetUpdateLock());
        m_active = true;
        m_enabled = client->m_protocolDisableCount == 0;
    }
    try {
        start_undetached();
    } catch (const omni_thread_fatal&) {
        return false;
    }
    return true;
}

zebClientUpdateThread::~zebClientUpdateThread() {
    theLog.Print(9, "zebclient : update thread gone\n");
}

// Only a waiting thread that has work is signalled: a wake-up it would
// answer by waiting again costs two context switches per viewer and change,
// and a thread still busy sees the work when it next looks. It looks under
// the same lock before it waits, so a skipped signal is never a lost one.
void zebClientUpdateThread::Trigger() {
    // A thread with a lossless pass ahead also looks again: the viewer's
    // request may have moved the pass's time.
    if (m_client->m_protocolDisableCount == 0 && m_waiting && (HasWork() || !m_client->m_lossy.is_empty()))
        m_signal->signal();
}

bool zebClientUpdateThread::HasWork() const {
    const zebClient& client = *m_client;
    return !m_active ||
           (m_enabled && !client.m_refused &&
            ((!client.PicturesHeld() && !client.UpdatesPaced() &&
              (client.HasRequestedChange() || client.PointerUpdateDue() || client.KeysConfirmationDue() ||
               client.RefreshDue())) ||
             client.m_clipboardText || !client.m_clipboardState.outbox.empty() || client.SizeUpdateDue() ||
             !client.m_continuous.outbox.empty()));
}

void zebClientUpdateThread::Kill() {
    theLog.Print(9, "zebclient : kill update thread\n");
    RecursiveLock lock(m_client->GetUpdateLock());
    m_active = false;
    m_signal->signal();
}

void* zebClientUpdateThread::run_undetached(void*) {
    zebClient& client = *m_client;
    rfb::SimpleUpdateTracker update(true);
    rfb::Region carried;
    rfb::Region changed, copied;
    unsigned long updatesSent = 0;
    theLog.Print(9, "zebclient : starting update thread\n");
    for (;;) {
        std::unique_ptr<std::string> clipboard;
        std::deque<zebClipboardState::Outgoing> clipboardMessages;
        std::deque<std::vector<uint8_t>> continuousMessages;
        std::vector<uint8_t> sizeUpdate;
        bool paletteDue;
        bool confirmKeys;
        {
            RecursiveLock lock(client.GetUpdateLock());
            // Only an update that could not be sent leaves a request to carry.
            if (!carried.is_empty()) client.m_requested = client.m_requested.unite(carried);
            while (!HasWork()) {
                ++client.m_syncCount;
                m_sync->broadcast();
                m_waiting = true;
                m_signal->timedwait(client.MillisecondsToWait());
                m_waiting = false;
            }
            if (!m_active) break;
            client.ApplyLocalFormat();
            paletteDue = client.m_paletteChanged;
            client.m_paletteChanged = false;
            // A size goes alone, in answer to the request in hand.
            sizeUpdate = client.TakeSizeUpdate();
            client.m_size.lastWasSize = !sizeUpdate.empty();
            if (sizeUpdate.empty()) client.PrepareUpdate();
            carried = client.m_requested;
            // While pictures are held for the pointer's next place, a
            // confirmation waits with them.
            const bool held = client.PicturesHeld() || client.UpdatesPaced();
            confirmKeys = sizeUpdate.empty() && !held && client.KeysConfirmationDue();
            if (confirmKeys) client.m_keys.confirmDue = false;
            client.m_requested = client.m_continuous.area.intersect(rfb::Region(client.m_screenRect));
            continuousMessages.swap(client.m_continuous.outbox);
            clipboard = std::move(client.m_clipboardText);
            clipboardMessages.swap(client.m_clipboardState.outbox);
            changed.clear();
            copied.clear();
            if (sizeUpdate.empty()) {
                if (!held) {
                    client.NoteUpdateTaken(continuousMessages);
                    client.m_updateTracker.drain_into(update, carried);
                    client.AddPointerAreas(update);
                }
                client.TakePointerUpdate(!held && !carried.is_empty());
                changed = update.changed_area();
                copied = update.copied_area();
                client.m_encodeMgr.CopyToBackBuffer(changed);
            }
        }
        if (!continuousMessages.empty()) client.SendContinuousMessages(continuousMessages);
        if (clipboard) client.SendClipboard(*clipboard);
        if (!clipboardMessages.empty()) client.SendClipboardMessages(clipboardMessages);
        if (paletteDue) client.SendPalette();
        bool sent = false;
        if (!sizeUpdate.empty()) {
            if (client.SendSizeUpdate(sizeUpdate)) ++updatesSent;
        } else if ((sent = client.SendUpdate(update, confirmKeys))) {
            ++updatesSent;
            carried.clear();
        }
        client.m_encodeMgr.EndUpdate();
        {
            RecursiveLock lock(client.GetUpdateLock());
            client.NoteUpdateSent(changed, copied, sent);
        }
        client.SendPacingFence(sent);
    }
    // The last broadcast lets a DisableProtocol that raced with Kill return.
    {
        RecursiveLock lock(client.GetUpdateLock());
        ++client.m_syncCount;
        m_sync->broadcast();
    }
    theLog.Print(9, "zebclient : stopping update thread\n");
    theLog.Print(0, "client sent %lu updates\n", updatesSent);
    return nullptr;
}

// ------------------------------------------- what the update thread sends

// Where the pointer was and where it is now are sent whatever the request.
// A viewer that draws the pointer itself is sent none of them. Where the
// pointer is drawn into the snapshots, any piece may have drawn it at its
// place now: a place that differs from the one last sent is sent as a move.
void zebClient::AddPointerAreas(rfb::SimpleUpdateTracker& update) {
    if (DrawsPointer()) {
        m_pointerMoved = false;
        return;
    }
    if (!m_pointerMoved && !(m_framebuffer && m_framebuffer->PointerOverlaid() &&
                             !(m_framebuffer->PointerRect().intersect(m_screenRect) == m_pointerRect)))
        return;
    const Rect old = m_pointerRect.intersect(m_screenRect);
    if (!old.is_empty()) update.mark_changed(rfb::Region(old));
    m_pointerRect = m_framebuffer->PointerRect().intersect(m_screenRect);
    if (!m_pointerRect.is_empty()) update.mark_changed(rfb::Region(m_pointerRect));
    m_pointerMoved = false;
}

bool zebClient::SendClipboard(const std::string& text) {
    uint8_t header[8] = {3, 0, 0, 0};
    Put32(header + 4, uint32_t(text.size()));
    if (!m_socket->SendExact(header, sizeof header)) {
        theLog.Print(0, "zebclient : failed to send RFB message to client\n");
        Kill();
        return false;
    }
    if (!m_socket->SendExact(text.data(), text.size())) {
        CloseConnection();
        return false;
    }
    return true;
}

void zebClient::SendPalette() {
    if (!m_encodeMgr.Encoder()) {
        theLog.Print(8, "zebEncodeMgr : GetPalette called but no encoder set\n");
        return;
    }
    uint8_t entries[256 * 4];
    if (!m_encodeMgr.GetPalette(entries)) return;
    // Header (first colour 0, 256 colours), then red, green, blue per entry,
    // each 8-bit component scaled to 16 bits.
    uint8_t message[6 + 256 * 6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 256; ++i) {
        uint8_t* entry = message + 6 + i * 6;
        Put16(entry, uint32_t(entries[i * 4 + 2]) << 8);
        Put16(entry + 2, uint32_t(entries[i * 4 + 1]) << 8);
        Put16(entry + 4, uint32_t(entries[i * 4]) << 8);
    }
    if (!m_socket->SendExact(message, sizeof message)) CloseConnection();
}

bool zebClient::SendUpdate(rfb::SimpleUpdateTracker& update, bool confirmKeys) {
    if (update.is_empty() && !confirmKeys && m_ownPointer.rectCount == 0) {
        theLog.Print(0, "no data to send\n");
        return false;
    }
    rfb::UpdateSet set;
    update.read_out(set);
    update.clear();
    uint32_t count = uint32_t(set.copied.size()) + (confirmKeys ? 1 : 0) + m_ownPointer.rectCount;
    for (const Rect& rect : set.changed) count += m_encodeMgr.CountRects(rect);
    if (count == 0) {
        theLog.Print(0, "no data to send2\n");
        return false;
    }
    uint8_t header[4] = {0, 0};
    Put16(header + 2, count);
    if (!m_socket->SendExact(header, sizeof header)) {
        theLog.Print(0, "zebclient : failed to send RFB message to client\n");
        Kill();
        return false;
    }
    // From here on the viewer expects `count` rectangles: an update cut
    // short leaves its stream out of step for good, so the connection ends.
    if (confirmKeys) {
        uint8_t confirmation[rfbRectHeaderSize];
        zebClientKeys::WriteConfirmation(confirmation);
        if (!m_socket->SendExact(confirmation, sizeof confirmation)) {
            CloseConnection();
            return false;
        }
    }
    if (!SendPointerUpdate()) return false;
    for (const Rect& dest : set.copied) {
        uint8_t copy[rfbRectHeaderSize + 4];
        zebEncoder::WriteRectHeader(copy, dest, rfbEncodingCopyRect);
        Put16(copy + rfbRectHeaderSize, uint32_t(dest.x1 - set.copy_offset.x));
        Put16(copy + rfbRectHeaderSize + 2, uint32_t(dest.y1 - set.copy_offset.y));
        if (!m_socket->SendExact(copy, sizeof copy)) {
            CloseConnection();
            return false;
        }
    }
    for (const Rect& rect : set.changed) {
        for (const Rect& piece : m_encodeMgr.Pieces(rect)) {
            // The manager reports a missing back buffer itself and yields 0.
            const uint32_t length = m_encodeMgr.EncodeRect(piece);
            if (length == 0 || !m_socket->SendExact(m_encodeMgr.ClientBuffer(), length)) {
                CloseConnection();
                return false;
            }
        }
    }
    return true;
}

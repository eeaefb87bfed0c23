// Extended key events: the viewer's list, the confirmation and message 255.
#include <cstring>

#include "encoding/rfbbytes.h"
#include "platform/vsocket.h"
#include "platform/zeblog.h"
#include "server/zebclient.h"

using rfbbytes::Get16;
using rfbbytes::Get32;
using rfbbytes::Put32;

void zebClientKeys::TakeList(const std::vector<uint8_t>& list) {
    listed = false;
    for (size_t offset = 0; offset + 4 <= list.size() && !listed; offset += 4)
        listed = int32_t(Get32(&list[offset])) == Encoding;
    // Every list that names it is answered, and one that drops it takes
    // back a confirmation not yet sent.
    confirmDue = listed;
}

void zebClientKeys::WriteConfirmation(uint8_t* header) {
    memset(header, 0, 8);  // x, y, width and height all 0: no pixels
    Put32(header + 8, uint32_t(Encoding));
}

bool zebClientThread::HandleExtendedKeyEvent() {
    zebClient& client = *m_client;
    // Without the list the message is as unknown as it always was.
    if (!client.m_keys.listed) {
        theLog.Print(9, "zebclient : msg: Unknown message, so fail!\n");
        return false;
    }
    uint8_t subtype = 0;
    if (!m_socket->ReadExact(&subtype, 1)) return false;
    // Other sub-types have lengths of their own: the stream cannot be
    // followed past one.
    if (subtype != zebClientKeys::KeyEventSubtype) {
        theLog.Print(0, "zebclient : viewer %s sent message 255 sub-type %u, which is not spoken here\n",
                     client.GetPeer(), unsigned(subtype));
        return false;
    }
    uint8_t message[zebClientKeys::KeyEventLength];
    if (!m_socket->ReadExact(message, sizeof message)) return false;
    ExtendedKeyEvent(Get32(message + 6), Get32(message + 2), Get16(message) != 0);
    return true;
}

// A key pressed by its place is let go by its place: the keysym of the
// release may differ from the press (Shift let go first), the scan code
// does not. Keys pressed before the keyboard was switched off are still
// let go, as with plain key events.
void zebClientThread::ExtendedKeyEvent(uint32_t scanCode, uint32_t keysym, bool down) {
    zebClient& client = *m_client;
    const zebClientId id = client.GetId();
    zebHeldInput& held = m_server->HeldInput();
    const bool byPlace = !down && scanCode != 0 && held.HoldsScanCode(id, scanCode);
    if (!client.KeyboardEnabled() && (down || (!byPlace && !held.Holds(id, keysym)))) return;
    zebInputSink& input = m_server->InputSink();
    if (down) {
        if (scanCode != 0 && input.ScanCodeEvent(scanCode, keysym, true)) {
            held.PressScanCode(id, scanCode);
        } else {
            input.KeyEvent(keysym, true);
            held.Press(id, keysym);
        }
    } else if (byPlace) {
        held.ReleaseScanCode(id, scanCode);
        if (!input.ScanCodeEvent(scanCode, keysym, false)) input.KeyEvent(keysym, false);
    } else {
        input.KeyEvent(keysym, false);
        held.Release(id, keysym);
    }
    client.m_remoteEvent = true;
}

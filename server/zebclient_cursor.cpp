// zebClient's pointer for viewers that draw it themselves: the pointer
// pseudo-encodings they list, the shape sent whenever the desktop's cursor
// changes (in the viewer's pixel format, or as two colours), and the
// position sent when the pointer moved other than by the viewer's own
// events. Such a viewer's pixels never contain the pointer.
#include "desktop/zebbuffer.h"
#include "encoding/zebcursorencode.h"
#include "platform/vsocket.h"
#include "platform/zeblog.h"
#include "server/zebclient.h"

bool zebClient::DrawsPointer() const { return m_ownPointer.shapeEncoding != 0; }

void zebClient::BeginPointerEncodings() {
    m_ownPointer.listedShape = m_ownPointer.listedTwoColour = m_ownPointer.listedPosition = false;
}

void zebClient::NotePointerEncoding(int32_t encoding) {
    if (encoding == rfbEncodingCursorWithMask) m_ownPointer.listedShape = true;
    if (encoding == rfbEncodingTwoColourCursor) m_ownPointer.listedTwoColour = true;
    if (encoding == rfbEncodingPointerPosition) m_ownPointer.listedPosition = true;
}

// The shape goes in the first update after every list that names it; a
// viewer taking over the pointer gets the place where its pixels held the
// drawn one again, and one giving it back gets the pointer drawn there.
void zebClient::EndPointerEncodings() {
    zebClientPointer& own = m_ownPointer;
    const bool drew = own.shapeEncoding != 0;
    own.shapeEncoding = own.listedShape ? rfbEncodingCursorWithMask : own.listedTwoColour ? rfbEncodingTwoColourCursor : 0;
    own.position = own.shapeEncoding != 0 && own.listedPosition;
    own.shapeDue = own.shapeEncoding != 0;
    own.positionDue = own.position;
    own.positionSent = Point(-1, -1);
    const bool draws = own.shapeEncoding != 0;
    m_encodeMgr.SetPointerDrawn(!draws);
    if (draws && !drew && m_framebuffer) {
        const Rect drawn = m_pointerRect.intersect(m_screenRect);
        if (!drawn.is_empty()) m_updateTracker.mark_changed(rfb::Region(drawn));
    }
    if (!draws && drew && m_framebuffer) MarkPointerPlaces();
    if (draws != drew) theLog.Print(9, "zebclient : the viewer %s the pointer\n", draws ? "draws" : "no longer draws");
}

// The shape's pixels are in the viewer's format.
void zebClient::PointerFormatChanged() {
    if (m_ownPointer.shapeEncoding == rfbEncodingCursorWithMask) m_ownPointer.shapeDue = true;
}

void zebClient::NoteViewerPointer(uint16_t x, uint16_t y) {
    m_ownPointer.viewerEvent = uint32_t(x) << 16 | y;
}

void zebClient::NotifyPointerShapeChanged() {
    RecursiveLock lock(GetUpdateLock());
    if (m_ownPointer.shapeEncoding == 0) return;
    m_ownPointer.shapeDue = true;
    WakeUpdateThread();
}

// What the desktop's comparison finds where it draws the pointer into the
// framebuffer itself: the places the pointer left and took.
// A viewer that draws the pointer itself may have been holding its pictures
// back until the framebuffer lost the pointer.
void zebClient::NotifyPointerOverlayMoved() {
    RecursiveLock lock(GetUpdateLock());
    if (!m_framebuffer) return;
    if (DrawsPointer())
        WakeUpdateThread();
    else
        MarkPointerPlaces();
}

// Until the desktop's next cycle after a viewer takes over the pointer the
// framebuffer may still hold it drawn: that viewer's updates wait for the
// cycle (it counts as waiting, so the cycle comes), and its first one then
// brings the shape and the picture together.
bool zebClient::PicturesHeld() const {
    return DrawsPointer() && m_framebuffer && !m_framebuffer->PointerOverlaid();
}

void zebClient::MarkPointerPlaces() {
    m_pointerMoved = true;
    const rfb::Region places = rfb::Region(m_pointerRect.intersect(m_screenRect))
                                   .unite(rfb::Region(m_framebuffer->PointerRect().intersect(m_screenRect)));
    if (!places.is_empty()) m_updateTracker.mark_changed(places);
}

// From the desktop's NotifyPointerMoved, for a viewer that takes positions.
bool zebClient::PointerPositionDue() {
    Point position;
    uint64_t version = 0;
    if (!m_ownPointer.position || !m_framebuffer || !m_framebuffer->PointerPicture(nullptr, position, version))
        return false;
    const uint32_t own = m_ownPointer.viewerEvent;
    const bool viewersOwn = position.x == int32_t(own >> 16) && position.y == int32_t(own & 0xFFFF);
    return !(position == m_ownPointer.positionSent) && !viewersOwn;
}

// Pointer news go, like pixels, only in answer to a request.
bool zebClient::PointerUpdateDue() const {
    return m_ownPointer.shapeEncoding != 0 && !m_requested.is_empty() &&
           (m_ownPointer.shapeDue || m_ownPointer.positionDue);
}

void zebClient::TakePointerUpdate(bool answering) {
    zebClientPointer& own = m_ownPointer;
    own.rects.clear();
    own.rectCount = 0;
    if (!answering || own.shapeEncoding == 0 || !m_framebuffer) return;
    zebPointerPicture picture;
    Point position;
    uint64_t version = 0;
    const bool known = m_framebuffer->PointerPicture(own.shapeDue ? &picture : nullptr, position, version);
    if (own.shapeDue && known) {
        if (own.shapeEncoding == rfbEncodingCursorWithMask) {
            uint8_t palette[256 * 4];
            const bool mapped = !m_encodeMgr.ClientFormat().trueColour && m_encodeMgr.GetPalette(palette);
            zebAppendCursorWithMask(own.rects, picture, m_encodeMgr.ClientFormat(), mapped ? palette : nullptr);
        } else {
            zebAppendTwoColourCursor(own.rects, picture);
        }
        ++own.rectCount;
        own.versionSent = version;
    }
    // Until the desktop has looked at the pointer there is nothing to send;
    // its first look announces a change.
    own.shapeDue = false;
    if (own.positionDue && known) {
        own.positionDue = false;
        const uint32_t viewer = own.viewerEvent;
        const bool viewersOwn = position.x == int32_t(viewer >> 16) && position.y == int32_t(viewer & 0xFFFF);
        // The first one after the list goes whatever the viewer did.
        if (own.positionSent == Point(-1, -1) || (!(position == own.positionSent) && !viewersOwn)) {
            zebAppendPointerPosition(own.rects, position.x, position.y);
            ++own.rectCount;
            own.positionSent = position;
        }
    }
}

bool zebClient::SendPointerUpdate() {
    if (m_ownPointer.rects.empty()) return true;
    const bool sent = m_socket->SendExact(m_ownPointer.rects.data(), m_ownPointer.rects.size());
    m_ownPointer.rects.clear();
    m_ownPointer.rectCount = 0;
    if (!sent) CloseConnection();
    return sent;
}

// zebServer and screens that change size: telling every viewer the new
// size, and carrying out a viewer's request for one.
#include "server/zebserver.h"

#include "platform/zeblog.h"
#include "server/zebclient.h"
#include "server/zebdesktopsize.h"

namespace {

// The desktop's own size as one screen, when the X server cannot be asked.
ScreenLayout DesktopLayout(zebDesktopAccess* desktop) {
    ScreenLayout layout;
    if (desktop) {
        zebScreenRecord screen;
        desktop->DescribeScreen(screen);
        layout.width = screen.width;
        layout.height = screen.height;
    }
    layout.areas.push_back(ScreenArea{0, 0, 0, layout.width, layout.height});
    return layout;
}

}  // namespace

ScreenLayout zebServer::CurrentScreenLayout() {
    {
        std::lock_guard held(m_layoutMutex);
        if (m_layoutKnown) return m_screenLayout;
    }
    ScreenLayout layout;
    if (!m_layoutQuery(layout)) {
        omni_mutex_lock lock(m_desktopLock);
        layout = DesktopLayout(m_desktop.get());
    }
    std::lock_guard held(m_layoutMutex);
    m_screenLayout = layout;
    m_layoutKnown = true;
    return layout;
}

ScreenLayout zebServer::LastScreenLayout() {
    std::lock_guard held(m_layoutMutex);
    return m_layoutKnown ? m_screenLayout : ScreenLayout();
}

// On the desktop thread, which holds no lock here. Each client only notes
// the change: nothing waits for an update thread that may be stuck on a
// viewer that stopped reading.
void zebServer::ScreenResized() {
    // Read from the X server only: the desktop thread never takes the
    // desktop lock. Without a layout, each viewer is sent its new size as
    // one screen.
    ScreenLayout layout;
    const bool known = m_layoutQuery(layout);
    {
        std::lock_guard held(m_layoutMutex);
        m_screenLayout = layout;
        m_layoutKnown = known;
    }
    theLog.Print(1, "zebserver : the screen is now %dx%d, %zu monitors\n", layout.width, layout.height,
                 layout.areas.size());
    const zebClientId requester = m_resizeRequester.exchange(0);
    ClientsLock lock(m_clientsLock);
    for (zebClientId id : m_authClients) {
        zebSizeAnswer answer;
        if (requester != 0) answer.reason = id == requester ? zebSizeReason::ThisViewer : zebSizeReason::OtherViewer;
        if (m_clientTable[id]->FollowScreenSize(answer)) continue;
        theLog.Print(9, "zebserver : killing auth client\n");
        m_clientTable[id]->Kill();
    }
}

zebSizeStatus zebServer::ResizeDesktop(zebClientId id, const zebSizeRequest& request, bool* followed) {
    *followed = false;
    {
        // Asked afresh: the request is judged against the screen as it is.
        std::lock_guard held(m_layoutMutex);
        m_layoutKnown = false;
    }
    const ScreenLayout current = CurrentScreenLayout();
    const zebSizeStatus status = zebCheckSizeRequest(request, current);
    if (status != zebSizeStatus::Done) return status;
    if (!AllowDesktopResize()) return zebSizeStatus::Prohibited;
    if (zebSizeRequestMatches(request, current) ||
        (request.width == current.width && request.height == current.height))
        return zebSizeStatus::Done;
    m_resizeRequester = id;
    const ScreenResize result = m_screenResizer(request.width, request.height);
    if (result != ScreenResize::Done) {
        zebClientId expected = id;
        m_resizeRequester.compare_exchange_strong(expected, 0);
        theLog.Print(1, "zebserver : the X server did not take the size %dx%d\n", request.width, request.height);
        return zebSizeStatus::NoResources;
    }
    theLog.Print(1, "zebserver : screen size %dx%d set for a viewer\n", request.width, request.height);
    *followed = true;
    return zebSizeStatus::Done;
}

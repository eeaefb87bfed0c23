// The desktop the program really shares: the X screen through zebDesktop.
#include "desktop/zebdesktop.h"
#include "desktop/zebdesktopaccess.h"

namespace {

class ScreenDesktop : public zebDesktopAccess {
public:
    bool Init(zebDesktopHost* host) override { return m_desktop.Init(host); }
    zebBuffer& Framebuffer() override { return m_desktop.Framebuffer(); }
    RecursiveMutex& UpdateMutex() override { return m_desktop.UpdateMutex(); }
    void DescribeScreen(zebScreenRecord& screen) override { m_desktop.DescribeScreen(screen); }
    void RequestCompare(const Rect& rect) override { m_desktop.RequestCompare(rect); }
    void WakeUp() override { m_desktop.WakeUp(); }
    void PutClipboardText(const char* text) override { m_desktop.PutClipboardText(text); }
    void PutClipboardUnicode(const char* utf8) override { m_desktop.PutClipboardUnicode(utf8); }

private:
    zebDesktop m_desktop;
};

// Each call makes a separate desktop owned by the caller, who still has to call Init with a host.
std::unique_ptr<zebDesktopAccess> MakeScreenDesktop() {
    return std::make_unique<ScreenDesktop>();
}

}  // namespace

zebDesktopFactory zebDefaultDesktopFactory() {
    // Hands back the function itself; no desktop is built until it is called.
    return MakeScreenDesktop;
}

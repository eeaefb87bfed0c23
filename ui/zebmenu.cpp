#include "ui/zebmenu.h"

#include <arpa/inet.h>
#include <omnithread.h>

#include "platform/appname.h"
#include "platform/zeblog.h"
#include "platform/msgbox.h"
#include "server/vsocket.h"
#include "server/zebserver.h"

namespace {

const char* const TrayClass = "QUIRN.Tray.Icon";
constexpr pm::ULONG IconTimer = 1;

// Connects out on its own thread, so the main thread never waits for a
// viewer that is slow to answer.
class addClntThrdM : public omni_thread {
public:
    addClntThrdM(zebServer* server, uint32_t address) : m_server(server), m_address(address) {}

private:
    void run(void*) override {
        in_addr address{};
        address.s_addr = m_address;
        char text[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &address, text, sizeof text)) return;
        VSocket* socket = new VSocket();
        if (socket->Create() && socket->Connect(text, 5500))
            m_server->AddClient(socket, true, true);
        else
            delete socket;
    }

    zebServer* m_server;
    uint32_t m_address;
};

void NotYetAvailable(const char* what) {
    WinMessageBox(std::string(what) + " is not available in this build.", szAppName, MsgBoxKind::Information);
}

}  // namespace

void StartOutgoingConnection(zebServer* server, uint32_t address) {
    (new addClntThrdM(server, address))->start();
}

zebMenu::zebMenu(zebServer* server) : m_server(server) {
    pm::WinRegisterClass(TrayClass, WindowProcedure, sizeof(uintptr_t));
    m_clientWindow = pm::WinCreateWindow(TrayClass);
    if (!m_clientWindow) {
        theLog.Print(0, "zebmenu : unable to WinCreateStdWindow:%x\n", 0u);
        pm::WinPostQueueMsg(pm::WinQueryQueue(), pm::WM_QUIT, 0, 0);
        return;
    }
    pm::WinStartTimer(m_clientWindow, IconTimer, 5000);
    pm::WinSetWindowPtr(m_clientWindow, 0, reinterpret_cast<uintptr_t>(this));
    m_server->AddNotifyWindow(m_clientWindow);
    m_properties.Init(m_server);
    RefreshIcon();
}

zebMenu::~zebMenu() {
    if (m_clientWindow) m_server->RemoveNotifyWindow(m_clientWindow);
}

pm::MRESULT zebMenu::WindowProcedure(pm::HWND window, pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2) {
    auto* menu = reinterpret_cast<zebMenu*>(pm::WinQueryWindowPtr(window, 0));
    if (!menu) return pm::WinDefWindowProc(window, msg, mp1, mp2);
    return menu->Handle(msg, mp1, mp2);
}

pm::MRESULT zebMenu::Handle(pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2) {
    switch (msg) {
    case pm::WM_COMMAND:
        Command(unsigned(mp1 & 0xFFFF), uint32_t(mp2));
        return 0;
    case pm::WM_TIMER:
        RefreshIcon();
        break;
    case WM_ZEB_CLIENT_AUTHENTICATED:
    case WM_ZEB_CLIENT_REMOVED:
        RefreshIcon();
        return 0;
    default:
        break;
    }
    return pm::WinDefWindowProc(m_clientWindow, msg, mp1, mp2);
}

void zebMenu::Command(unsigned id, uint32_t parameter) {
    switch (id) {
    case 1:
        m_properties.ShowDialog(true);
        break;
    case 2:
        NotYetAvailable("The outgoing-connection dialog");
        break;
    case 3:
        StartOutgoingConnection(m_server, parameter);
        break;
    case 4:
        m_server->KillAuthClients();
        break;
    case 5:
        NotYetAvailable("The About box");
        break;
    case WM_ZEB_TRAY_CLOSE:
        pm::WinPostMsg(m_clientWindow, pm::WM_CLOSE, 0, 0);
        break;
    default:
        break;
    }
}

void zebMenu::RefreshIcon() {
    m_iconConnected = m_server->AuthClientCount() > 0;
}

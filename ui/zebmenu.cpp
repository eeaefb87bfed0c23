#include "ui/zebmenu.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <omnithread.h>
#include <unistd.h>

#include <cstring>

#include <QString>

#include "platform/appname.h"
#include "platform/zeblog.h"
#include "platform/msgbox.h"
#include "platform/vsocket.h"
#include "server/zebserver.h"
#include "ui/zebaboutbox.h"
#include "ui/zebacceptdialog.h"
#include "ui/zebconndialog.h"
#include "ui/zebmainloop.h"
#include "ui/zebnotebook.h"
#include "ui/zebtrayicon.h"

namespace {

const char* const TrayClass = "QUIRN.Tray.Icon";
constexpr pm::ULONG IconTimer = 1;
constexpr size_t TitleLimit = 247;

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

void NotAvailableWithoutDisplay(const char* what) {
    WinMessageBox(std::string(what) + " needs a display and is not available here.", szAppName,
                  MsgBoxKind::Information);
}

void AppendLimited(std::string& text, const std::string& more, size_t limit) {
    if (text.size() < limit) text += more.substr(0, limit - text.size());
}

}  // namespace

std::string FormatAddressList(const std::vector<std::array<uint8_t, 4>>& addresses, size_t limit) {
    std::string list;
    for (size_t index = 0; index < addresses.size(); ++index) {
        if (index > 0) AppendLimited(list, ", ", limit);
        std::string quad;
        for (uint8_t part : addresses[index]) quad += std::to_string(part) + ".";
        quad.pop_back();
        AppendLimited(list, quad, limit);
    }
    return list;
}

std::string HostAddressList(size_t limit) {
    char name[257] = {};
    if (gethostname(name, 256) != 0) return "Host name unavailable";
    const hostent* host = gethostbyname(name);  // main thread only
    if (!host || host->h_addrtype != AF_INET) return "IP address unavailable";
    std::vector<std::array<uint8_t, 4>> addresses;
    for (char** entry = host->h_addr_list; *entry; ++entry) {
        std::array<uint8_t, 4> address;
        memcpy(address.data(), *entry, 4);
        addresses.push_back(address);
    }
    return FormatAddressList(addresses, limit);
}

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
    if (zebMainLoop::WidgetsAvailable()) {
        zebProperties::SetDialog(zebShowProperties);
        m_server->SetAcceptQuery(zebAcceptDialog::Ask);
    }
    m_properties.Init(m_server);
    m_title = "QUIRN: " + HostAddressList(TitleLimit);
    if (zebMainLoop::WidgetsAvailable() && !zebMainLoop::Quitting())
        m_tray = std::make_unique<zebTrayIcon>(m_clientWindow, QString::fromStdString(m_title));
    RefreshIcon();
}

zebMenu::~zebMenu() {
    // Without its display the icon cannot be taken down; the process ends anyway.
    if (m_tray && zebMainLoop::DisplayGone()) (void)m_tray.release();
    m_tray.reset();
    if (m_clientWindow) {
        zebProperties::SetDialog(nullptr);
        m_server->RemoveNotifyWindow(m_clientWindow);
    }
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
        if (!zebMainLoop::WidgetsAvailable()) {
            NotAvailableWithoutDisplay("The outgoing-connection dialog");
        } else if (!zebMainLoop::Quitting()) {
            (new zebConnDialog(m_server))->RunModal();
        }
        break;
    case 3:
        StartOutgoingConnection(m_server, parameter);
        break;
    case 4:
        m_server->KillAuthClients();
        break;
    case 5:
        if (!zebMainLoop::WidgetsAvailable()) {
            NotAvailableWithoutDisplay("The About box");
        } else if (!zebMainLoop::Quitting()) {
            zebAboutBox::Run();
        }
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
    if (m_tray) m_tray->SetConnected(m_iconConnected);
}

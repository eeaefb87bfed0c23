/*
 * Ties the hidden tray window to the server, the settings and the widgets. Window messages pass
 * through WindowProcedure to Handle, which turns commands into dialogs, outgoing connections or
 * server calls and lets the timer and the client notifications refresh the icon. Code that needs a
 * dialog asks zebMainLoop for the widgets at that moment and copes with a null answer, so the
 * program also runs without a display. The constructor's order matters: the window pointer, the
 * notifications and the dialog hooks are in place before the settings are initialised.
 */
#include "ui/zebmenu.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <omnithread.h>
#include <unistd.h>

#include <cstring>

#include "platform/appname.h"
#include "platform/display.h"
#include "platform/zeblog.h"
#include "platform/msgbox.h"
#include "platform/vsocket.h"
#include "server/zebserver.h"
#include "ui/zebmainloop.h"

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
        // The socket belongs to this thread until AddClient takes it. If Create or Connect fails
        // it is deleted here, and Connect is not tried after a failed Create.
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

// The notebook comes with the widgets; where they cannot be loaded the
// properties are shown as without a display from then on.
void ShowPropertiesNotebook(zebProperties& properties, bool show) {
    if (!show) return;
    if (const zebWidgetEntries* widgets = zebMainLoop::Widgets()) {
        widgets->showProperties(properties, show);
    } else if (!zebMainLoop::Quitting()) {
        // Widgets() is null while quitting too, which the condition above keeps out, so the hook
        // is dropped only when the widgets cannot be had.
        zebProperties::SetDialog(nullptr);
        properties.ShowDialog(show);
    }
}

bool AskTheUser(const char* peer, int timeoutSeconds, const std::function<bool()>& peerGone) {
    const zebWidgetEntries* widgets = zebMainLoop::WidgetsFromAnyThread();
    // Without widgets nobody can be asked, and the answer is false.
    return widgets && widgets->askAccept(peer, timeoutSeconds, peerGone);
}

// The widgets are started for the icon only when a tray could show it: an
// XEmbed tray, or a session bus, where a desktop may offer a tray of the
// StatusNotifierItem kind that only asking over the bus would tell.
bool TrayToShowIconIn() {
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as no bus; the display is then asked for a tray
    // instead.
    return (bus && *bus) || SystemTrayPresent();
}

void AppendLimited(std::string& text, const std::string& more, size_t limit) {
    // The size test also guards the unsigned subtraction, which would wrap to a huge count if the
    // text were already past the limit.
    if (text.size() < limit) text += more.substr(0, limit - text.size());
}

}  // namespace

std::string FormatAddressList(const std::vector<std::array<uint8_t, 4>>& addresses, size_t limit) {
    std::string list;
    for (size_t index = 0; index < addresses.size(); ++index) {
        if (index > 0) AppendLimited(list, ", ", limit);
        std::string quad;
        // The byte is promoted to int, so it is written as digits and not as a character. Every
        // part leaves a dot behind it, and pop_back takes off the last one.
        for (uint8_t part : addresses[index]) quad += std::to_string(part) + ".";
        quad.pop_back();
        AppendLimited(list, quad, limit);
    }
    return list;
}

std::string HostAddressList(size_t limit) {
    // One byte more than gethostname may fill, so even a name of 256 characters ends in a zero.
    char name[257] = {};
    if (gethostname(name, 256) != 0) return "Host name unavailable";
    const hostent* host = gethostbyname(name);  // main thread only
    if (!host || host->h_addrtype != AF_INET) return "IP address unavailable";
    std::vector<std::array<uint8_t, 4>> addresses;
    // The list ends with a null pointer, and the AF_INET test above means that its entries are 4
    // bytes long.
    for (char** entry = host->h_addr_list; *entry; ++entry) {
        std::array<uint8_t, 4> address;
        memcpy(address.data(), *entry, 4);
        addresses.push_back(address);
    }
    return FormatAddressList(addresses, limit);
}

// The thread object is left to omnithread, which deletes a detached thread once run returns, so
// the caller has nothing to join or free. The server must outlive the attempt.
void StartOutgoingConnection(zebServer* server, uint32_t address) {
    (new addClntThrdM(server, address))->start();
}

zebMenu::zebMenu(zebServer* server) : m_server(server) {
    pm::WinRegisterClass(TrayClass, WindowProcedure, sizeof(uintptr_t));
    m_clientWindow = pm::WinCreateWindow(TrayClass);
    if (!m_clientWindow) {
        theLog.Print(0, "zebmenu : unable to WinCreateStdWindow:%x\n", 0u);
        // The settings are never initialised in this case, and the queued WM_QUIT ends the main
        // loop once it runs.
        pm::WinPostQueueMsg(pm::WinQueryQueue(), pm::WM_QUIT, 0, 0);
        return;
    }
    pm::WinStartTimer(m_clientWindow, IconTimer, 5000);
    pm::WinSetWindowPtr(m_clientWindow, 0, reinterpret_cast<uintptr_t>(this));
    // Registered before Init starts the listener, so that no client comes or goes unnoticed. The
    // accept query below is set before Init for the same reason.
    m_server->AddNotifyWindow(m_clientWindow);
    if (zebMainLoop::WidgetsPossible()) {
        zebProperties::SetDialog(ShowPropertiesNotebook);
        m_server->SetAcceptQuery(AskTheUser);
    }
    m_properties.Init(m_server);
    // At most 7 + 247 = 254 characters. RefreshIcon passes the title to a new tray icon, so it
    // must be set first.
    m_title = "QUIRN: " + HostAddressList(TitleLimit);
    RefreshIcon();
}

zebMenu::~zebMenu() {
    // Without its display the icon cannot be taken down; the process ends anyway.
    if (m_tray && !zebMainLoop::DisplayGone()) zebMainLoop::Widgets()->destroyTray(m_tray);
    m_tray = nullptr;
    if (m_clientWindow) {
        zebProperties::SetDialog(nullptr);
        m_server->RemoveNotifyWindow(m_clientWindow);
    }
}

pm::MRESULT zebMenu::WindowProcedure(pm::HWND window, pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2) {
    auto* menu = reinterpret_cast<zebMenu*>(pm::WinQueryWindowPtr(window, 0));
    // Messages that arrive before the constructor has stored the pointer get the default handling.
    if (!menu) return pm::WinDefWindowProc(window, msg, mp1, mp2);
    return menu->Handle(msg, mp1, mp2);
}

pm::MRESULT zebMenu::Handle(pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2) {
    switch (msg) {
    case pm::WM_COMMAND:
        // The id is the low 16 bits of mp1. Only command 3 uses mp2, as the address to connect to.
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
        if (const zebWidgetEntries* widgets = zebMainLoop::Widgets()) {
            widgets->runConnectDialog(m_server);
        } else if (!zebMainLoop::Quitting()) {
            NotAvailableWithoutDisplay("The outgoing-connection dialog");
        }
        break;
    case 3:
        StartOutgoingConnection(m_server, parameter);
        break;
    case 4:
        m_server->KillAuthClients();
        break;
    case 5:
        if (const zebWidgetEntries* widgets = zebMainLoop::Widgets()) {
            widgets->runAboutBox();
        } else if (!zebMainLoop::Quitting()) {
            NotAvailableWithoutDisplay("The About box");
        }
        break;
    case WM_ZEB_TRAY_CLOSE:
        // Posted, so this command returns first; Handle then leaves WM_CLOSE to the default
        // procedure.
        pm::WinPostMsg(m_clientWindow, pm::WM_CLOSE, 0, 0);
        break;
    default:
        break;
    }
}

// Also looks, every few seconds, for a tray that has appeared since.
void zebMenu::RefreshIcon() {
    // Kept current without a tray too, since IconConnected reports it.
    m_iconConnected = m_server->AuthClientCount() > 0;
    if (!m_tray && !zebMainLoop::Quitting() && (zebMainLoop::WidgetsStarted() || TrayToShowIconIn())) {
        if (const zebWidgetEntries* widgets = zebMainLoop::Widgets())
            m_tray = widgets->createTray(m_clientWindow, m_title);
    }
    if (m_tray) zebMainLoop::Widgets()->setTrayConnected(m_tray, m_iconConnected);
}

// The tray window: a hidden client window of class "QUIRN.Tray.Icon" that
// receives the menu's and signal mode's commands and the server's client
// notifications. It owns the settings object, so creating it loads and
// applies the settings, which starts the listener.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/zebproperties.h"
#include "ui/zebwidgets.h"
#include "platform/pmwin.h"

class zebServer;

class zebMenu {
public:
    explicit zebMenu(zebServer* server);
    ~zebMenu();
    zebMenu(const zebMenu&) = delete;
    zebMenu& operator=(const zebMenu&) = delete;

    pm::HWND ClientWindow() const { return m_clientWindow; }
    bool IconConnected() const { return m_iconConnected; }
    // "QUIRN: " and this machine's addresses: the tray icon's tool tip.
    const std::string& Title() const { return m_title; }

private:
    static pm::MRESULT WindowProcedure(pm::HWND window, pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2);
    pm::MRESULT Handle(pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2);
    void Command(unsigned id, uint32_t parameter);
    void RefreshIcon();
    void RefreshViewers();
    void AnnounceViewers(const std::vector<zebViewerEntry>& before, const std::vector<zebViewerEntry>& after);
    zebTrayActions TrayActions();

    zebServer* m_server;
    zebProperties m_properties;
    pm::HWND m_clientWindow = 0;
    bool m_iconConnected = false;
    std::string m_title;
    void* m_tray = nullptr;  // the widgets' tray icon, once there is one
    std::vector<zebViewerEntry> m_viewers;  // as last listed in the tray
};

// The addresses as dotted quads joined by ", ", cut so that the whole text
// never exceeds the limit; the title is "QUIRN: " followed by this.
std::string FormatAddressList(const std::vector<std::array<uint8_t, 4>>& addresses, size_t limit);
// This machine's address list in the order the name look-up gives, or one
// of the texts "Host name unavailable" and "IP address unavailable".
std::string HostAddressList(size_t limit);

// "192.168.0.7 since 14:05", with the date when it was not today, and
// ", view-only" when the viewer's keyboard and pointer are both disabled.
std::string ViewerCaption(const std::string& address, time_t since, bool viewOnly, time_t now);
// The server's authenticated viewers in the order they authenticated.
std::vector<zebViewerEntry> ViewerEntries(zebServer& server);
// Ends the viewer's connection unless its id has passed to another viewer.
void DisconnectViewer(zebServer& server, const zebViewerEntry& viewer);

// The first of the IPv4 candidates that other machines can reach (not on
// the loop-back network), else the first IPv6 address of global scope in
// brackets (on a network without IPv4); 127.0.0.1 when there is none.
std::string ChooseDesktopHost(const std::vector<std::array<uint8_t, 4>>& candidates,
                              const std::vector<std::string>& ipv6Candidates = {});
// "host:port", and the browser viewer's URL on a second line when the HTTP
// server runs (httpPort above 0).
std::string DesktopAddressText(const std::string& host, int rfbPort, int httpPort);
// Where viewers reach this desktop: the one address it listens on when the
// administrator named one, else this machine's address as the name look-up
// and then its network interfaces give it.
std::string DesktopAddress(zebServer& server);

// Connects to a viewer listening at port 5500 of the address (network byte
// order) and hands the connection to the server; failures are dropped silently.
void StartOutgoingConnection(zebServer* server, uint32_t address);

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

    zebServer* m_server;
    zebProperties m_properties;
    pm::HWND m_clientWindow = 0;
    bool m_iconConnected = false;
    std::string m_title;
    void* m_tray = nullptr;  // the widgets' tray icon, once there is one
};

// The addresses as dotted quads joined by ", ", cut so that the whole text
// never exceeds the limit; the title is "QUIRN: " followed by this.
std::string FormatAddressList(const std::vector<std::array<uint8_t, 4>>& addresses, size_t limit);
// This machine's address list in the order the name look-up gives, or one
// of the texts "Host name unavailable" and "IP address unavailable".
std::string HostAddressList(size_t limit);

// Connects to a viewer listening at port 5500 of the address (network byte
// order) and hands the connection to the server; failures are dropped silently.
void StartOutgoingConnection(zebServer* server, uint32_t address);

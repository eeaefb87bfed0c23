// The tray icon and its popup menu. The menu's items and a double click on
// the icon post the same WM_COMMAND ids to the tray window that signal mode
// sends, so every command has one road into the program. Without a system
// tray the icon simply never appears.
#pragma once

#include <QString>
#include <memory>

#include "platform/pmwin.h"

class QMenu;
class QSystemTrayIcon;

class zebTrayIcon {
public:
    zebTrayIcon(pm::HWND commandWindow, const QString& toolTip);
    ~zebTrayIcon();
    zebTrayIcon(const zebTrayIcon&) = delete;
    zebTrayIcon& operator=(const zebTrayIcon&) = delete;

    void SetConnected(bool connected);
    QMenu* Menu() const { return m_menu.get(); }

private:
    pm::HWND m_commandWindow;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    bool m_connected = false;
};

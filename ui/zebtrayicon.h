// The tray icon and its popup menu. The menu's items and a double click on
// the icon post the same WM_COMMAND ids to the tray window that signal mode
// sends, so every command has one road into the program. Without a system
// tray the icon simply never appears.
//
// Beside those commands the menu lists the connected viewers, each with its
// own Disconnect, and copies the desktop's address to the clipboard; those
// concern the tray alone and go through the actions the tray window gives.
#pragma once

#include <QString>
#include <memory>
#include <vector>

#include "platform/pmwin.h"
#include "ui/zebwidgets.h"

class QMenu;
class QSystemTrayIcon;

class zebTrayIcon {
public:
    zebTrayIcon(pm::HWND commandWindow, const QString& toolTip, const zebTrayActions& actions);
    ~zebTrayIcon();
    zebTrayIcon(const zebTrayIcon&) = delete;
    zebTrayIcon& operator=(const zebTrayIcon&) = delete;

    void SetConnected(bool connected);
    void SetViewers(const std::vector<zebViewerEntry>& viewers);
    // Shown as the icon's balloon, or by the desktop's notification service
    // where the icon lives on the session bus.
    void Notify(const QString& title, const QString& text);

    QMenu* Menu() const { return m_menu.get(); }
    QMenu* ViewersMenu() const { return m_viewers; }
    // The last notification's title and text, for tests.
    QString LastNotification() const { return m_lastNotification; }

private:
    void AddViewer(const zebViewerEntry& viewer);
    void CopyDesktopAddress();

    pm::HWND m_commandWindow;
    zebTrayActions m_actions;
    std::unique_ptr<QMenu> m_menu;
    QMenu* m_viewers = nullptr;  // owned by m_menu
    std::unique_ptr<QSystemTrayIcon> m_icon;
    bool m_connected = false;
    QString m_lastNotification;
};

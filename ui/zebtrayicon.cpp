/*
 * Builds the popup menu and the tray icon, turns menu choices and double clicks into posted
 * WM_COMMAND messages, and changes the picture when SetConnected reports a new state.
 */
#include "ui/zebtrayicon.h"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

const char* const IdleIcon = ":/quirn/idle.png";
const char* const ConnectedIcon = ":/quirn/connected.png";

}  // namespace

zebTrayIcon::zebTrayIcon(pm::HWND commandWindow, const QString& toolTip) : m_commandWindow(commandWindow) {
    m_menu = std::make_unique<QMenu>();
    auto item = [this](const char* text, unsigned id) {
        QAction* action = m_menu->addAction(text);
        action->setObjectName(QString::number(id));
        QObject::connect(action, &QAction::triggered,
                         [this, id] { pm::WinPostMsg(m_commandWindow, pm::WM_COMMAND, id, 0); });
    };
    item("&Properties", 1);
    m_menu->addSeparator();
    item("Add &New Client", 2);
    item("&Disconnect All Clients", 4);
    m_menu->addSeparator();
    item("&About QUIRN", 5);
    m_menu->addSeparator();
    item("&Close ZEB", 6);

    m_icon = std::make_unique<QSystemTrayIcon>(QIcon(IdleIcon));
    m_icon->setToolTip(toolTip);
    // Qt does not take ownership of the menu, so it has to outlive the icon; m_icon is declared
    // after m_menu and is therefore destroyed first.
    m_icon->setContextMenu(m_menu.get());
    QObject::connect(m_icon.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) pm::WinPostMsg(m_commandWindow, pm::WM_COMMAND, 1, 0);
    });
    m_icon->show();
}

// Defined here because the unique_ptr members need the complete Qt types, which the header only
// declares.
zebTrayIcon::~zebTrayIcon() = default;

void zebTrayIcon::SetConnected(bool connected) {
    if (connected == m_connected) return;
    m_connected = connected;
    m_icon->setIcon(QIcon(connected ? ConnectedIcon : IdleIcon));
}

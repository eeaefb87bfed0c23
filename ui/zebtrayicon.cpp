#include "ui/zebtrayicon.h"

#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

namespace {

const char* const IdleIcon = ":/quirn/idle.png";
const char* const ConnectedIcon = ":/quirn/connected.png";
constexpr int NotificationMs = 5000;

}  // namespace

zebTrayIcon::zebTrayIcon(pm::HWND commandWindow, const QString& toolTip, const zebTrayActions& actions)
    : m_commandWindow(commandWindow), m_actions(actions) {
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
    m_viewers = m_menu->addMenu("&Viewers");
    m_viewers->setObjectName("viewers");
    SetViewers({});
    QAction* copy = m_menu->addAction("&Copy Desktop Address");
    copy->setObjectName("copyAddress");
    QObject::connect(copy, &QAction::triggered, [this] { CopyDesktopAddress(); });
    m_menu->addSeparator();
    item("&About QUIRN", 5);
    m_menu->addSeparator();
    item("&Close ZEB", 6);

    m_icon = std::make_unique<QSystemTrayIcon>(QIcon(IdleIcon));
    m_icon->setToolTip(toolTip);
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

void zebTrayIcon::SetViewers(const std::vector<zebViewerEntry>& viewers) {
    m_viewers->clear();
    // Clearing leaves the viewers' submenus behind; one may be open right
    // now, so they go once control is back in the event loop.
    for (QMenu* entry : m_viewers->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
        entry->setParent(nullptr);
        entry->deleteLater();
    }
    for (const zebViewerEntry& viewer : viewers) AddViewer(viewer);
    if (viewers.empty()) m_viewers->addAction("No viewer is connected")->setEnabled(false);
}

// Each viewer is a submenu of its own, so that its one action cannot be
// mistaken for another viewer's.
void zebTrayIcon::AddViewer(const zebViewerEntry& viewer) {
    QMenu* entry = m_viewers->addMenu(QString::fromStdString(viewer.caption));
    entry->setObjectName(QString::fromStdString(viewer.address));
    QAction* disconnect = entry->addAction("&Disconnect");
    disconnect->setObjectName("disconnect");
    QObject::connect(disconnect, &QAction::triggered, [this, viewer] {
        if (m_actions.disconnectViewer) m_actions.disconnectViewer(viewer);
    });
}

void zebTrayIcon::CopyDesktopAddress() {
    if (!m_actions.desktopAddress) return;
    QApplication::clipboard()->setText(QString::fromStdString(m_actions.desktopAddress()));
}

void zebTrayIcon::Notify(const QString& title, const QString& text) {
    m_lastNotification = title + ": " + text;
    m_icon->showMessage(title, text, QSystemTrayIcon::Information, NotificationMs);
}

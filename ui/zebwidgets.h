// What the widget module (libquirnui.so) offers the rest of the program: the
// tray icon, the notebook, the dialogs and the message boxes, all drawn by Qt.
// Qt and the libraries it brings are about a third of the server's memory, so
// the module is loaded only when there is something to show: a system tray
// for the icon, or a dialog or box to open. Everything here runs on the main
// thread unless it says otherwise.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/msgbox.h"
#include "platform/pmwin.h"

class zebProperties;
class zebServer;

// One authenticated viewer as the tray's Viewers menu lists it.
struct zebViewerEntry {
    int16_t id;
    time_t since;         // when it was authenticated: with the id, tells a reused id apart
    std::string address;
    std::string caption;  // address, since when, and whether it is view-only
};

// What the tray's own menu items ask of the program, on the main thread.
struct zebTrayActions {
    std::function<void(const zebViewerEntry& viewer)> disconnectViewer;
    // The text the "copy address" item puts on the clipboard.
    std::function<std::string()> desktopAddress;
};

struct zebWidgetEntries {
    // Creates the widget application; false when it cannot be created.
    // pump dispatches the main queue's messages: the widget loop calls it
    // whenever the queue's eventfd is readable or a queue timer is due.
    bool (*start)(pm::HMQ queue, void (*pump)());
    // Runs the widget event loop until quit() (modal dialogs nest in it).
    void (*run)();
    // Ends the event loop and every nested dialog loop; any thread.
    void (*quit)();
    // Destroys the widget application at the end of the program.
    void (*finish)();
    // Any thread. Waiting, the main thread's box is modal for it; any other
    // box is shown and left to the person while the caller goes on.
    void (*showBox)(const std::string& text, const std::string& caption, MsgBoxKind kind, bool wait);
    void (*showProperties)(zebProperties& properties, bool show);
    // A client thread's question whether to accept a viewer (see zebAcceptDialog::Ask).
    bool (*askAccept)(const char* peer, int timeoutSeconds, const std::function<bool()>& peerGone);
    void (*runConnectDialog)(zebServer* server);
    void (*runAboutBox)();
    // The tray icon posts its menu's commands to the window as WM_COMMAND.
    void* (*createTray)(pm::HWND commandWindow, const std::string& toolTip, const zebTrayActions& actions);
    void (*setTrayConnected)(void* tray, bool connected);
    // Rebuilds the Viewers menu.
    void (*setTrayViewers)(void* tray, const std::vector<zebViewerEntry>& viewers);
    // A desktop notification from the icon.
    void (*notifyTray)(void* tray, const std::string& title, const std::string& text);
    void (*destroyTray)(void* tray);
};

// The module's one exported symbol.
extern "C" const zebWidgetEntries* quirn_widget_entries();

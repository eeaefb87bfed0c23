// The outgoing-connection dialog ("Add New Client"): asks for a host and a
// display number or port and has QUIRN connect out to a viewer that waits in
// listen mode (ParseOutgoingTarget tells the forms). The connection is made
// on a thread of its own, so the user interface never waits for it; that
// thread reports a failure in a box.
#pragma once

#include <QDialog>
#include <string>

#include "ui/zeboutgoing.h"

class QLineEdit;
class zebServer;

class zebConnDialog : public QDialog {
public:
    explicit zebConnDialog(zebServer* server);

    // Shows the dialog modally on the main thread and destroys it at the end.
    void RunModal();

    // OK: starts the connection and closes, or warns and stays open.
    void Confirm();

private:
    zebServer* m_server;
    QLineEdit* m_host;
};

// Connects to host:port on a detached thread and hands the connection to the
// server; a failure is reported in the "Outgoing Connection" box.
void StartDialogConnection(zebServer* server, const std::string& host, int port);

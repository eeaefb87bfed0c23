#include "ui/zebconndialog.h"

#include <omnithread.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/msgbox.h"
#include "server/zebserver.h"

namespace {

const char* const kCaption = "Outgoing Connection";

class addClntThrdCD : public omni_thread {
public:
    addClntThrdCD(zebServer* server, std::string host, int port)
        : m_server(server), m_host(std::move(host)), m_port(port) {}

private:
    void run(void*) override {
        // A port beyond 16 bits would be cut to another port on the wire.
        if (m_port > 0 && m_port <= 65535 && ConnectOutgoing(m_server, {m_host, m_port})) return;
        WinMessageBox("Failed to connect to listening ZEB viewer", kCaption, MsgBoxKind::Warning);
    }

    zebServer* m_server;
    std::string m_host;
    int m_port;
};

}  // namespace

void StartDialogConnection(zebServer* server, const std::string& host, int port) {
    (new addClntThrdCD(server, host, port))->start();
}

zebConnDialog::zebConnDialog(zebServer* server) : m_server(server) {
    setWindowTitle("Initiate Outgoing Connection (Add New Client)");
    setWindowModality(Qt::WindowModal);  // blocks no other window of the program
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Host Name:", this));
    m_host = new QLineEdit(this);
    m_host->setObjectName("127");
    m_host->setMaxLength(256);
    layout->addWidget(m_host);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton("OK", QDialogButtonBox::AcceptRole);
    ok->setObjectName("1");
    ok->setDefault(true);
    QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    cancel->setObjectName("2");
    layout->addWidget(buttons);
    auto* note = new QLabel("(NB:Host must be running ZEBviewer in 'listen' mode)", this);
    note->setWordWrap(true);
    layout->addWidget(note);
    connect(ok, &QPushButton::clicked, this, [this] { Confirm(); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    m_host->setFocus();
}

void zebConnDialog::RunModal() {
    exec();
    // The dialog must have been made with new, and the caller must not touch it afterwards.
    delete this;
}

void zebConnDialog::Confirm() {
    const std::optional<zebOutgoingTarget> target = ParseOutgoingTarget(m_host->text().left(255).toStdString());
    if (!target) {
        WinMessageBox("Unable to process specified hostname and display/port", kCaption, MsgBoxKind::Warning);
        return;
    }
    StartDialogConnection(m_server, target->host, target->port);
    accept();
}

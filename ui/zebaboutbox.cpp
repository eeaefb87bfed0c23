#include "ui/zebaboutbox.h"

#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <string>

#include "ui/zebproperties.h"

namespace {

QLabel* Picture(const char* resource, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(QPixmap(resource));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

zebAboutBox::zebAboutBox() {
    setWindowTitle("About");
    setWindowModality(Qt::WindowModal);  // blocks no other window of the program
    auto* layout = new QGridLayout(this);
    layout->addWidget(Picture(":/quirn/about-screen.png", this), 0, 0, 3, 1);
    auto* name = new QLabel("<b>QUIRN</b>", this);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name, 0, 1);
    auto* version = new QLabel("Version 0.5", this);
    version->setAlignment(Qt::AlignCenter);
    layout->addWidget(version, 1, 1);
    auto* credits = new QLabel(
        "A remote-desktop server for X11 that speaks RFB 3.3, 3.7 and 3.8.\n"
        "Written by the QUIRN developers.\n"
        "Built with Qt, zlib, GnuTLS and omnithread.",
        this);
    credits->setAlignment(Qt::AlignCenter);
    layout->addWidget(credits, 2, 1);
    // So that a user can check the certificate a viewer is shown.
    const std::string fingerprint = zebProperties::CertificateFingerprint();
    if (!fingerprint.empty()) {
        auto* certificate =
            new QLabel(QString("TLS certificate SHA-256 fingerprint:\n") + QString::fromStdString(fingerprint), this);
        certificate->setObjectName("fingerprint");
        certificate->setAlignment(Qt::AlignCenter);
        certificate->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(certificate, 3, 0, 1, 3);
    }
    layout->addWidget(Picture(":/quirn/about-link.png", this), 0, 2, 3, 1);
    auto* ok = new QPushButton("OK", this);
    ok->setObjectName("1");
    ok->setDefault(true);
    layout->addWidget(ok, 4, 1, Qt::AlignCenter);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void zebAboutBox::Run() {
    zebAboutBox box;
    box.exec();
}

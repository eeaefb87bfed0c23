/*
 * Builds a four-tab settings dialog whose pages read the server and the logger while they are
 * constructed and write to them only in their Apply methods. zebShowProperties loads the settings
 * and runs a fresh notebook per round until a password is stored or none is required; Confirm
 * checks the display number, applies the pages and saves, while Cancel applies nothing. The
 * password field is filled with marks instead of the stored characters, and ResolvePasswordField
 * turns the edited marks back into clear text. The parts share the openNotebook pointer and the
 * open and ended flags of zebProperties, which keep a second notebook from opening and tell a
 * proper close from an event loop that merely stopped.
 */
#include "ui/zebnotebook.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zeblog.h"
#include "ui/zebproperties.h"
#include "platform/msgbox.h"
#include "platform/pmwin.h"
#include "server/zebpasswd.h"
#include "server/zebserver.h"
#include "ui/zebmainloop.h"

namespace {

// Does not own the notebook: the constructor sets it and the destructor clears it, so it is valid
// just while the notebook that zebShowProperties holds on its stack exists.
zebPropertiesNotebook* openNotebook = nullptr;

// Carriage returns separate the lines here; zebAdvancedPage replaces them with line feeds before
// it shows the text.
const char* const kAuthHostsHelp =
    "This setting is used to specify a set of IP address templates which incoming connections must match in "
    "order to be accepted. By default, the template is empty and connections from all hosts are accepted. The "
    "template is of the form:\r+[ip-address-template]\r?[ip-address-template]\r-[ip-address-template]\rIn the "
    "above, [ip-address-template] represents the leftmost bytes of the desired stringified IP-address. For "
    "example, +158.97 would match both 158.97.12.10 and 158.97.14.2. Multiple match terms may be specified, "
    "delimited by the \":\" character. Terms appearing later in the template take precedence over earlier ones. "
    "e.g. -:+158.97: would filter out all incoming connections except those beginning with 158.97. Terms "
    "beginning with the \"?\" character are treated as indicating hosts from whom connections must be accepted "
    "at the server side via a dialog box. An IPv6 template stands in brackets, as an address or a prefix: "
    "+[fd00::7] or +[fd00::/16].";

// The id becomes the object name in decimal, so a control can be found with findChild under a name
// such as "101" without access to the private members of its page.
QCheckBox* CheckBox(const char* text, int id, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    box->setObjectName(QString::number(id));
    return box;
}

QLineEdit* Entry(int id, int limit, QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    entry->setObjectName(QString::number(id));
    // The limit counts characters of the QString, not bytes. For the display number it also bounds
    // the value: five characters give at most 99999, so adding 5900 cannot overflow an int.
    entry->setMaxLength(limit);
    return entry;
}

// Leading blanks and tabs, one sign, then digits; nothing valid gives 0.
long DecimalPrefix(const std::string& text) {
    return strtol(text.c_str(), nullptr, 10);
}

// Display numbers are ports shifted by 5900, so the limits follow from the usable port range and
// change with it. Numbers below zero are possible, since a port under 5900 gives one.
const int kFirstDisplayNumber = zebProperties::FirstUsablePort - 5900;
const int kLastDisplayNumber = zebProperties::LastUsablePort - 5900;

// The field is applied by its decimal prefix, so "-1x" or "99999" would
// quietly become a port nobody meant; such text is refused instead.
bool DisplayNumberUsable(const QString& text) {
    bool number = false;
    // toInt accepts the text only as a whole: " 1 " is trimmed, gives 1 and is checked as port
    // 5901, while "1x" or an empty field leaves number false and is refused.
    const int display = text.trimmed().toInt(&number, 10);
    return number && zebProperties::PortNumberUsable(display + 5900);
}

// Builds the message from the same constants that bound the port range, so the limits shown follow
// a change of that range. Display Number 1, for example, means port 5901 for viewers and 5801 for
// browsers.
std::string DisplayNumberRangeText() {
    return "The Display Number must be a whole number from " + std::to_string(kFirstDisplayNumber) + " to " +
           std::to_string(kLastDisplayNumber) + ": viewers connect to port 5900 + Display Number and browsers to "
           "the port 100 below it, and both must lie between 1 and 65535.";
}

}  // namespace

// A length of 3 gives the characters with codes 1, 2 and 3. Counting starts at 1 because a zero
// would end the string when it is later read as a C string. The length is cut at zebPasswd::Size,
// and ResolvePasswordField understands the codes 1 to 8.
std::string PasswordMarks(size_t length) {
    std::string marks;
    for (size_t index = 0; index < length && index < zebPasswd::Size; ++index) marks += char(index + 1);
    return marks;
}

// Each code from 1 to 8 is looked up as a position in the old password, and any other character is
// taken as typed. With the old password "abc", the codes 1, 3 followed by "x" give "acx": the
// second character was deleted and one was appended. newClear is filled in whatever the result is,
// so the caller has to clear it in both cases.
bool ResolvePasswordField(const char* field, const char* oldClear, char newClear[9]) {
    memset(newClear, 0, 9);
    strncpy(newClear, field, 8);
    // An empty field counts as a change to the empty password. It has to be handled before the
    // lookup, and newClear is already all zeros here.
    if (newClear[0] == 0) return true;
    // The zero-filled copy makes each lookup from 1 to 8 valid even if the old password is
    // shorter: a mark beyond its end yields zero and ends the new password there.
    char old[9] = {};
    strncpy(old, oldClear, 8);
    bool changed = false;
    for (int index = 0; index < 8; ++index) {
        const unsigned char value = static_cast<unsigned char>(newClear[index]);
        // Compares the original field value with the mark expected at this position, before the
        // next line may replace it. All eight positions count, so the result is false only for the
        // marks 1 to 8 in order. A shorter field differs at its first zero and reports a change,
        // even where newClear comes out equal to the old password.
        if (value != index + 1) changed = true;
        if (value >= 1 && value <= 8) newClear[index] = old[value - 1];
    }
    memset(old, 0, sizeof old);
    newClear[8] = 0;
    return changed;
}

// ------------------------------------------------------------ General

class zebGeneralPage : public QWidget {
public:
    // Builds the controls, fills them from the server and then connects the handlers. The handlers
    // hang on clicked, which Qt emits for user actions and Click calls but not for setChecked, so
    // Initialise has to set the enabled states itself.
    zebGeneralPage(zebServer& server, QWidget* parent) : QWidget(parent), m_server(server) {
        auto* layout = new QVBoxLayout(this);
        auto* incoming = new QGroupBox(" Incoming Connections ", this);
        auto* grid = new QGridLayout(incoming);
        m_listen = CheckBox("Accept Socket Connections", 101, incoming);
        grid->addWidget(m_listen, 0, 0, 1, 3);
        grid->addWidget(new QLabel("Password:", incoming), 1, 0);
        m_password = Entry(102, 8, incoming);
        // The marks are control characters; the password echo shows a masking symbol for each, so
        // an untouched field looks like a password of the stored length.
        m_password->setEchoMode(QLineEdit::Password);
        m_password->setContextMenuPolicy(Qt::NoContextMenu);
        grid->addWidget(m_password, 1, 1, 1, 2);
        grid->addWidget(new QLabel("Display Number:", incoming), 2, 0);
        m_display = Entry(103, 5, incoming);
        grid->addWidget(m_display, 2, 1);
        m_auto = CheckBox("Auto", 104, incoming);
        grid->addWidget(m_auto, 2, 2);
        m_http = CheckBox("Enable Java Viewer", 105, incoming);
        grid->addWidget(m_http, 3, 0, 1, 3);
        layout->addWidget(incoming);

        auto* last = new QGroupBox(" When Last Client Disconnects ", this);
        auto* lastLayout = new QVBoxLayout(last);
        m_nothing = new QRadioButton("Do Nothing", last);
        m_nothing->setObjectName("106");
        m_lock = new QRadioButton("Lock Workstation", last);
        m_lock->setObjectName("107");
        m_logoff = new QRadioButton("Logoff Workstation", last);
        m_logoff->setObjectName("108");
        // The user cannot choose this button, but Initialise still checks it when the server's
        // lock setting is 2, and Apply then writes 2 back unless another button was chosen.
        m_logoff->setEnabled(false);
        auto* group = new QButtonGroup(this);
        for (QRadioButton* button : {m_nothing, m_lock, m_logoff}) {
            group->addButton(button);
            lastLayout->addWidget(button);
        }
        layout->addWidget(last);

        auto* connection = new QGroupBox(" Connection Settings ", this);
        auto* connectionLayout = new QVBoxLayout(connection);
        // The doubled ampersand shows a single one; alone it would be taken as the marker of a
        // keyboard shortcut.
        m_noInput = CheckBox("Disable Remote Keyboard && Pointer", 109, connection);
        connectionLayout->addWidget(m_noInput);
        m_notifyViewers = CheckBox("Notify When Viewers Connect Or Leave", 130, connection);
        connectionLayout->addWidget(m_notifyViewers);
        layout->addWidget(connection);
        layout->addStretch();

        Initialise();
        connect(m_listen, &QCheckBox::clicked, this, [this] { ListenerToggled(); });
        // Needs no look at the listener box: Auto is disabled while the listener is off, so a user
        // can click it only while it is on.
        connect(m_auto, &QCheckBox::clicked, this, [this] { m_display->setEnabled(!m_auto->isChecked()); });
    }

    // Only a number that is applied needs to be usable: with Auto the
    // server picks its own port.
    bool DisplayNumberAcceptable() const {
        // The listener box plays no part here, because Apply writes the port number even when
        // socket connections are switched off.
        return m_auto->isChecked() || DisplayNumberUsable(m_display->text());
    }
    void FocusDisplayNumber() {
        m_display->setFocus();
        m_display->selectAll();
    }
    void FocusPassword() {
        // The field is disabled while the listener is off and could not take the keyboard then.
        if (m_password->isEnabled()) m_password->setFocus();
    }

    // Expects DisplayNumberAcceptable to have been asked first, as Confirm does, because the
    // number is not checked again here. Password and port are handed over before the listener is
    // switched, so EnableSocketConnect comes after both are in place.
    void Apply() {
        ApplyPassword();
        m_server.SetAutoPortSelect(m_auto->isChecked());
        // Reads the setting back from the server, which is why SetAutoPortSelect has to come
        // first. Without automatic selection, a field holding 1 sets port 5901; with it, the text
        // in the field is ignored.
        if (!m_server.AutoPortSelect())
            m_server.SetPortNumber(int(DecimalPrefix(m_display->text().left(5).toStdString())) + 5900);
        m_server.EnableSocketConnect(m_listen->isChecked());
        m_server.EnableHTTPConnect(m_http->isChecked());
        m_server.SetInputsEnabled(!m_noInput->isChecked());
        // Maps the buttons to 1 for lock, 2 for logoff and 0 for doing nothing; Initialise uses
        // the same numbers in the other direction.
        m_server.SetLockSetting(m_lock->isChecked() ? 1 : m_logoff->isChecked() ? 2 : 0);
        m_server.SetNotifyViewers(m_notifyViewers->isChecked());
    }

private:
    void Initialise() {
        const bool listening = m_server.SocketConnectEnabled();
        m_listen->setChecked(listening);
        m_http->setChecked(m_server.HTTPConnectEnabled());
        m_auto->setChecked(m_server.AutoPortSelect());
        m_auto->setEnabled(listening);
        m_password->setEnabled(listening);
        // Reverses the shift made in Apply: port 5901 is shown as 1, and port 5800 as -100.
        m_display->setText(QString::number(m_server.PortNumber() - 5900));
        m_display->setEnabled(listening && !m_auto->isChecked());
        uint8_t stored[zebPasswd::Size];
        m_server.GetPassword(stored);
        {
            const zebPasswd::ClearText clear = zebPasswd::ToText(stored);
            // Only the length of the clear text reaches the field: a password of six characters is
            // shown as the codes 1 to 6. The enclosing block ends the life of the clear text as
            // soon as the marks exist.
            m_password->setText(QString::fromLatin1(PasswordMarks(strlen(clear.c_str())).c_str()));
        }
        memset(stored, 0, sizeof stored);
        m_noInput->setChecked(!m_server.InputsEnabled());
        // A value other than 1 or 2 is shown as "Do Nothing", and a later OK writes it back as 0.
        const int lock = m_server.LockSetting();
        (lock == 1 ? m_lock : lock == 2 ? m_logoff : m_nothing)->setChecked(true);
        m_notifyViewers->setChecked(m_server.NotifyViewers());
    }

    // Changes only which controls can be used. Their contents stay and are still applied on OK, so
    // switching the listener off does not clear the password or the port.
    void ListenerToggled() {
        const bool on = m_listen->isChecked();
        m_auto->setEnabled(on);
        m_display->setEnabled(on && !m_auto->isChecked());
        m_password->setEnabled(on);
    }

    // Turns the field back into a stored password. The current one must be fetched first, since
    // marks left in the field refer to its characters; an empty field needs no lookup and stores
    // the empty password directly.
    void ApplyPassword() {
        QByteArray field = m_password->text().left(8).toLatin1();
        uint8_t stored[zebPasswd::Size];
        if (field.isEmpty()) {
            zebPasswd::FromClear("", stored);
            m_server.SetPassword(stored);
            return;
        }
        m_server.GetPassword(stored);
        char clear[9];
        bool changed;
        {
            const zebPasswd::ClearText old = zebPasswd::ToText(stored);
            changed = ResolvePasswordField(field.constData(), old.c_str(), clear);
        }
        // Overwrites the bytes of the field once the result is in clear. This cannot move up,
        // because ResolvePasswordField reads from this buffer.
        field.fill(0);
        if (changed) {
            theLog.Print(9, "zebproperties : password changed\n");
            zebPasswd::FromClear(clear, stored);
            m_server.SetPassword(stored);
        }
        memset(clear, 0, sizeof clear);
        memset(stored, 0, sizeof stored);
    }

    // Kept as a reference, so the server has to outlive the page.
    zebServer& m_server;
    // The controls belong to their Qt parents and are deleted with the page; these pointers serve
    // for access only.
    QCheckBox* m_listen;
    QLineEdit* m_password;
    QLineEdit* m_display;
    QCheckBox* m_auto;
    QCheckBox* m_http;
    QRadioButton* m_nothing;
    QRadioButton* m_lock;
    QRadioButton* m_logoff;
    QCheckBox* m_noInput;
    QCheckBox* m_notifyViewers;
};

// ------------------------------------------------------------ Update handling

class zebUpdatePage : public QWidget {
public:
    zebUpdatePage(zebServer& server, QWidget* parent) : QWidget(parent), m_server(server) {
        auto* layout = new QVBoxLayout(this);
        auto* polling = new QGroupBox(" Polling ", this);
        auto* pollingLayout = new QVBoxLayout(polling);
        m_fullScreen = CheckBox("Poll Full Screen", 110, polling);
        m_foreground = CheckBox("Poll Foreground Window", 111, polling);
        m_underCursor = CheckBox("Poll Window Under Cursor", 112, polling);
        m_console = CheckBox("Poll Console Windows Only", 113, polling);
        m_onEvent = CheckBox("Poll On Event Received Only", 114, polling);
        for (QCheckBox* box : {m_fullScreen, m_foreground, m_underCursor, m_console, m_onEvent})
            pollingLayout->addWidget(box);
        layout->addWidget(polling);
        auto* advanced = new QGroupBox(" Advanced ", this);
        auto* advancedLayout = new QVBoxLayout(advanced);
        m_timer = CheckBox("Handle timer messages", 115, advanced);
        advancedLayout->addWidget(m_timer);
        auto* note = new QLabel(
            "Note: may cause higher CPU load, but handles some display updates (clocks, etc) more accurate.",
            advanced);
        note->setWordWrap(true);
        advancedLayout->addWidget(note);
        m_deferred = CheckBox("Deferred updates", 116, advanced);
        advancedLayout->addWidget(m_deferred);
        advancedLayout->addWidget(new QLabel("(Interfere with Odin-based apps)", advanced));
        layout->addWidget(advanced);
        layout->addStretch();

        m_fullScreen->setChecked(m_server.PollFullScreen());
        m_foreground->setChecked(m_server.PollForeground());
        m_underCursor->setChecked(m_server.PollUnderCursor());
        m_console->setChecked(m_server.OnlyPollConsole());
        m_onEvent->setChecked(m_server.OnlyPollOnEvent());
        m_timer->setChecked(m_server.UseTimer());
        m_deferred->setChecked(m_server.UseDeferred());
        // setChecked does not emit clicked, so the two dependent boxes need this call to start in
        // the right state.
        WindowPollingToggled();
        connect(m_foreground, &QCheckBox::clicked, this, [this] { WindowPollingToggled(); });
        connect(m_underCursor, &QCheckBox::clicked, this, [this] { WindowPollingToggled(); });
    }

    // A disabled box keeps its check mark and is written with it.
    void Apply() {
        m_server.SetPollFullScreen(m_fullScreen->isChecked());
        m_server.SetPollForeground(m_foreground->isChecked());
        m_server.SetPollUnderCursor(m_underCursor->isChecked());
        m_server.SetOnlyPollConsole(m_console->isChecked());
        m_server.SetOnlyPollOnEvent(m_onEvent->isChecked());
        m_server.SetUseTimer(m_timer->isChecked());
        m_server.SetUseDeferred(m_deferred->isChecked());
    }

private:
    // The console and event options become available as soon as either the foreground window or
    // the window under the cursor is polled. Polling the full screen alone leaves them disabled.
    void WindowPollingToggled() {
        const bool windows = m_foreground->isChecked() || m_underCursor->isChecked();
        m_console->setEnabled(windows);
        m_onEvent->setEnabled(windows);
    }

    zebServer& m_server;
    QCheckBox* m_fullScreen;
    QCheckBox* m_foreground;
    QCheckBox* m_underCursor;
    QCheckBox* m_console;
    QCheckBox* m_onEvent;
    QCheckBox* m_timer;
    QCheckBox* m_deferred;
};

// ------------------------------------------------------------ Advanced

class zebAdvancedPage : public QWidget {
public:
    // Works on two targets: the password requirement and the host template belong to the server,
    // while the logging controls show and change the global theLog.
    zebAdvancedPage(zebServer& server, QWidget* parent) : QWidget(parent), m_server(server) {
        auto* layout = new QVBoxLayout(this);
        auto* authentication = new QGroupBox(this);
        auto* authenticationLayout = new QVBoxLayout(authentication);
        m_required = CheckBox("Password required", 117, authentication);
        authenticationLayout->addWidget(m_required);
        layout->addWidget(authentication);

        auto* hosts = new QGroupBox(" AuthHosts ", this);
        auto* hostsLayout = new QVBoxLayout(hosts);
        m_hosts = Entry(118, 200, hosts);
        hostsLayout->addWidget(m_hosts);
        auto* help = new QPlainTextEdit(QString(kAuthHostsHelp).replace('\r', '\n'), hosts);
        help->setObjectName("119");
        help->setReadOnly(true);
        help->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        help->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        help->setBackgroundRole(QPalette::Window);
        hostsLayout->addWidget(help);
        layout->addWidget(hosts);

        auto* logging = new QGroupBox(this);
        auto* grid = new QGridLayout(logging);
        m_logging = CheckBox("Logging", 120, logging);
        grid->addWidget(m_logging, 0, 0, 1, 2);
        m_levelLabel = new QLabel("LogLevel (0 - 10):", logging);
        m_levelLabel->setObjectName("121");
        grid->addWidget(m_levelLabel, 1, 0);
        m_level = Entry(122, 2, logging);
        grid->addWidget(m_level, 1, 1);
        m_fileLabel = new QLabel("Log filename:", logging);
        m_fileLabel->setObjectName("123");
        grid->addWidget(m_fileLabel, 2, 0);
        m_file = Entry(124, 260, logging);
        grid->addWidget(m_file, 2, 1);
        m_append = CheckBox("Append", 125, logging);
        grid->addWidget(m_append, 3, 0, 1, 2);
        layout->addWidget(logging);

        m_required->setChecked(m_server.AuthRequired());
        m_hosts->setText(QString::fromStdString(m_server.AuthHosts()));
        m_logging->setChecked(theLog.IsToFile());
        m_level->setText(QString::number(unsigned(theLog.GetLevel())));
        // GetFile may return null when no file has been set; the field is then empty, and Apply
        // puts a default name in its place.
        m_file->setText(theLog.GetFile() ? QString::fromLocal8Bit(theLog.GetFile()) : QString());
        m_append->setChecked(theLog.GetAppend());
        connect(m_required, &QCheckBox::clicked, this, [this] { RequiredClicked(); });
        connect(m_logging, &QCheckBox::clicked, this, [this] { LoggingClicked(); });
    }

    void Apply() {
        m_server.SetAuthRequired(m_required->isChecked());
        const std::string hosts = m_hosts->text().left(200).toStdString();
        // An empty field is passed as a null pointer rather than as an empty string.
        m_server.SetAuthHosts(hosts.empty() ? nullptr : hosts.c_str());
        bool number = false;
        const unsigned level = m_level->text().toUShort(&number);
        // Text that is not an unsigned number, such as "-1" or an empty field, sets level 0
        // instead of keeping the old level.
        theLog.SetLevel(number ? int(level) : 0);
        std::string file = m_file->text().left(259).toLocal8Bit().toStdString();
        if (file.empty()) file = "quirn.log";
        const bool append = m_append->isChecked();
        const char* current = theLog.GetFile();
        // SetFile is called only if the name or the append flag differs, so an OK without changes
        // leaves the log file alone. The null test must come first, because comparing a
        // std::string with a null pointer is undefined. The file is set before the mode, so
        // logging that is being switched on already has its new name.
        if (!current || file != current || append != theLog.GetAppend()) theLog.SetFile(file.c_str(), append);
        if (m_logging->isChecked() != theLog.IsToFile()) theLog.SetMode(m_logging->isChecked() ? ZEBLog::ToFile : 0);
    }

private:
    // Warns only when the box has just been cleared. The answer is not asked for: the box stays
    // clear, and OK writes that state to the server.
    void RequiredClicked() {
        if (m_required->isChecked()) return;
        WinMessageBox("Running QUIRN without a password authentication is a dangerous security risk!\nYou are warned.",
                      "QUIRN Warning", MsgBoxKind::Warning);
    }

    void LoggingClicked() {
        const bool on = m_logging->isChecked();
        // The list names its type because labels, line edits and a check box have no common type
        // the compiler could deduce for a braced list.
        for (QWidget* control : std::initializer_list<QWidget*>{m_levelLabel, m_level, m_fileLabel, m_file, m_append})
            control->setEnabled(on);
    }

    zebServer& m_server;
    QCheckBox* m_required;
    QLineEdit* m_hosts;
    QCheckBox* m_logging;
    QLabel* m_levelLabel;
    QLineEdit* m_level;
    QLabel* m_fileLabel;
    QLineEdit* m_file;
    QCheckBox* m_append;
};

// ------------------------------------------------------------ Misc

class zebMiscPage : public QWidget {
public:
    zebMiscPage(zebServer& server, QWidget* parent) : QWidget(parent), m_server(server) {
        auto* layout = new QVBoxLayout(this);
        auto* workarounds = new QGroupBox(" Workarounds ", this);
        auto* workaroundsLayout = new QVBoxLayout(workarounds);
        m_colourDepth = CheckBox("15bit color depth", 126, workarounds);
        workaroundsLayout->addWidget(m_colourDepth);
        layout->addWidget(workarounds);
        layout->addWidget(EncryptionBox(this));
        layout->addStretch();
        m_colourDepth->setChecked(m_server.Colordepth15bit());
    }

    void Apply() { m_server.SetColordepth15bit(m_colourDepth->isChecked()); }

private:
    // The certificate's fingerprint, selectable so that a user can compare
    // it with the one the viewer shows.
    static QGroupBox* EncryptionBox(QWidget* parent) {
        auto* box = new QGroupBox(" Encryption ", parent);
        auto* boxLayout = new QVBoxLayout(box);
        // Read while the page is built. Each round of zebShowProperties creates a new notebook, so
        // it fetches the fingerprint again.
        const std::string fingerprint = zebProperties::CertificateFingerprint();
        auto* text = new QLabel(fingerprint.empty() ? QString("No TLS certificate: viewers can use anonymous TLS only.")
                                                    : QString("TLS certificate SHA-256 fingerprint:\n") +
                                                          QString::fromStdString(fingerprint),
                                box);
        text->setObjectName("127");
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        boxLayout->addWidget(text);
        return box;
    }

    zebServer& m_server;
    QCheckBox* m_colourDepth;
};

// ------------------------------------------------------------ the notebook

namespace {

// An empty password counts as missing only while authentication is required: with "Password
// required" cleared this returns false, and zebShowProperties lets the user go on. The temporary
// clear text lives until the end of its full expression, long enough for its first character to be
// read.
bool PasswordMissing(zebServer& server) {
    uint8_t stored[zebPasswd::Size];
    server.GetPassword(stored);
    const bool empty = zebPasswd::ToText(stored).c_str()[0] == 0;
    memset(stored, 0, sizeof stored);
    return empty && server.AuthRequired();
}

}  // namespace

// Marks the dialog as open before the pages are built. The properties object must outlive the
// notebook and have a server, since its pointer is dereferenced without a test.
zebPropertiesNotebook::zebPropertiesNotebook(zebProperties& properties) : m_properties(properties) {
    m_properties.SetDialogOpen(true);
    openNotebook = this;
    setWindowTitle("QUIRN Properties");
    // Modal for the program's flow, but an accept dialog that pops up
    // meanwhile must still take its answer.
    setWindowModality(Qt::WindowModal);
    zebServer& server = *m_properties.Server();
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName("22");
    m_general = new zebGeneralPage(server, m_tabs);
    m_update = new zebUpdatePage(server, m_tabs);
    m_advanced = new zebAdvancedPage(server, m_tabs);
    m_misc = new zebMiscPage(server, m_tabs);
    m_general->setObjectName("23");
    m_update->setObjectName("24");
    m_advanced->setObjectName("25");
    m_misc->setObjectName("26");
    m_tabs->addTab(m_general, "General");
    m_tabs->addTab(m_update, "Update handling");
    m_tabs->addTab(m_advanced, "Advanced");
    m_tabs->addTab(m_misc, "Misc");
    layout->addWidget(m_tabs);
    // The status line of each page.
    static const char* const statusTexts[] = {"General settings", "Update handling", "Advanced settings",
                                              "Miscellaneous settings"};
    m_status = new QLabel(statusTexts[0], this);
    layout->addWidget(m_status);
    // Connected after the tabs are added, since the first addTab already changes the current
    // index. Qt reports -1 when no tab is left, hence the lower bound; the upper bound has to
    // match the number of status texts.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (index >= 0 && index < 4) m_status->setText(statusTexts[index]);
    });
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* ok = new QPushButton("&OK", this);
    ok->setObjectName("1");
    ok->setDefault(true);
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setObjectName("2");
    // Keeps OK as the button that Enter presses, even while Cancel has the focus.
    cancel->setAutoDefault(false);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, [this] { Confirm(); });
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });
    // At the first start the notebook is there for the password.
    if (PasswordMissing(server)) m_general->FocusPassword();
}

// Also resets the open flag if exec returned without Confirm or Cancel, since the flag would
// otherwise stop zebShowProperties from opening another notebook.
zebPropertiesNotebook::~zebPropertiesNotebook() {
    if (openNotebook == this) openNotebook = nullptr;
    m_properties.SetDialogOpen(false);
}

// The display number is checked before any page is applied, so a refused number leaves the server
// and the logger untouched and the notebook open on the General tab.
void zebPropertiesNotebook::Confirm() {
    if (!m_general->DisplayNumberAcceptable()) {
        m_tabs->setCurrentWidget(m_general);
        WinMessageBox(DisplayNumberRangeText(), "QUIRN Error", MsgBoxKind::Error);
        m_general->FocusDisplayNumber();
        return;
    }
    m_general->Apply();
    m_update->Apply();
    m_advanced->Apply();
    m_misc->Apply();
    // The values already apply to the running server and logger at this point; whether they are
    // stored as well depends on this permission.
    if (m_properties.AllowProperties()) m_properties.SaveSettings();
    theLog.Print(9, "zebproperties : enddialog (OK)\n");
    // Must be set by the time exec returns, because zebShowProperties treats a round without this
    // flag as cancelled whatever the result code says.
    m_properties.SetDialogEnded(true);
    done(ResultOk);
    m_properties.SetDialogOpen(false);
}

void zebPropertiesNotebook::Cancel() {
    theLog.Print(9, "zebproperties : enddialog (CANCEL)\n");
    m_properties.SetDialogEnded(true);
    // Calls done and not reject: reject is overridden to call Cancel, so it would recurse without
    // end.
    done(ResultCancel);
    m_properties.SetDialogOpen(false);
}

zebPropertiesNotebook* zebOpenNotebook() { return openNotebook; }

// Returns only after the dialog is finished, as exec runs its own event loop. A request to hide
// does nothing, and a machine with preconfigured settings gets just the message.
void zebShowProperties(zebProperties& properties, bool show) {
    if (!show) return;
    if (!properties.AllowProperties()) {
        WinMessageBox("This machine has been preconfigured with QUIRN settings, which cannot be overridden by "
                      "individual users.  The preconfigured settings may be modified only by a System "
                      "Administrator.",
                      "QUIRN Error", MsgBoxKind::Error);
        return;
    }
    // While exec runs, events are still delivered and a second request can arrive here; the open
    // flag turns it away.
    if (properties.DialogOpen() || zebMainLoop::Quitting()) return;
    theLog.Print(9, "zebproperties : show Properties\n");
    properties.LoadSettings();
    // On a display nobody watches (a private Xvfb) the notebook is not seen.
    if (PasswordMissing(*properties.Server()))
        fprintf(stderr, "quirn: no password is set: set one in the properties notebook, or store one with "
                        "quirnpasswd and start quirn again\n");
    for (;;) {
        // Cleared for each round, or the flag from the previous round would hide that this one was
        // broken off.
        properties.SetDialogEnded(false);
        int result;
        {
            // The inner block destroys the notebook before the result is judged, so the open flag
            // and openNotebook are already reset when the warning below appears.
            zebPropertiesNotebook notebook(properties);
            result = notebook.exec();
        }
        // exec can also return because the event loop was told to stop; without a press of OK or
        // Cancel the round counts as cancelled.
        if (!properties.DialogEnded()) result = zebPropertiesNotebook::ResultCancel;
        theLog.Print(9, "zebproperties : dialog result = %d\n", result);
        // The password decides, not the button: Cancel also ends the loop normally if a password
        // is stored or none is required.
        if (!PasswordMissing(*properties.Server())) break;
        theLog.Print(0, "zebproperties : warning - empty password\n");
        if (result == zebPropertiesNotebook::ResultCancel || zebMainLoop::Quitting()) {
            theLog.Print(0, "zebproperties : no password - QUITTING\n");
            // Posting the quit message lets the main loop end in its usual way; a thread without a
            // message queue posts nothing.
            if (pm::HMQ queue = pm::WinQueryQueue()) pm::WinPostQueueMsg(queue, pm::WM_QUIT, 0, 0);
            return;
        }
        // Reached only after OK with the password still missing; the loop then opens a new
        // notebook filled with the values just applied.
        WinMessageBox("WARNING : Running QUIRN without setting a password is a dangerous security risk!\n"
                      "Until you set a password, QUIRN will not accept incoming connections.",
                      "QUIRN Warning", MsgBoxKind::Warning);
    }
    // Runs after OK and Cancel alike; only the quitting path above returns before it.
    properties.LoadSettings();
}

#include "ui/zebnotebook.h"
#include "ui/zebaboutbox.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <functional>

#include "platform/zeblog.h"
#include "platform/vsocket_tls.h"
#include "ui/zebproperties.h"
#include "platform/msgbox.h"
#include "platform/pmwin.h"
#include "platform/profile.h"
#include "server/zebpasswd.h"
#include "server/zebserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/offscreenapp.h"

namespace {

// Keeps the listener switch as a flag, so nothing listens during the tests.
class QuietServer : public zebServer {
public:
    // Only the flag changes and the base class is not called, so the notebook and SaveSettings see
    // a switch that works while no socket is opened.
    bool EnableSocketConnect(bool on) override {
        m_listening = on;
        return true;
    }
    bool SocketConnectEnabled() override { return m_listening; }
    // Notes the port and still passes it on, so PortNumber() stays right for SaveSettings.
    // lastPort remains 0 until somebody sets a port explicitly.
    void SetPortNumber(int port) override {
        lastPort = port;
        zebServer::SetPortNumber(port);
    }
    int lastPort = 0;

private:
    bool m_listening = false;
};

// The message box handler is a plain function without a context, so the texts are gathered in a
// global. SetUp empties it, and tests with several rounds clear it between them.
std::vector<std::string> boxes;
void RecordBox(const std::string& text, const std::string&, MsgBoxKind) { boxes.push_back(text); }

using Step = std::function<void(zebPropertiesNotebook&)>;

// Controls are found by object name, which is the control's number in decimal, as in "102".
// findChild searches all levels below the notebook, so the page a control sits on does not matter.
// A missing control is reported with its number.
template <typename Widget>
Widget* Control(zebPropertiesNotebook& notebook, int id) {
    Widget* widget = notebook.findChild<Widget*>(QString::number(id));
    EXPECT_NE(widget, nullptr) << id;
    return widget;
}

// Near the left edge: a check box takes clicks on its box and text only.
void Click(zebPropertiesNotebook& notebook, int id) {
    QWidget* control = Control<QWidget>(notebook, id);
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(5, control->height() / 2));
}
// The key goes to the notebook itself and not to a button, so this also covers Return reaching the
// default button. Escape arrives through reject(), which the notebook turns into Cancel.
void Ok(zebPropertiesNotebook& notebook) { QTest::keyClick(&notebook, Qt::Key_Return); }
void Escape(zebPropertiesNotebook& notebook) { QTest::keyClick(&notebook, Qt::Key_Escape); }

// Replaces the text through key events, not setText, so the entry's own limits and signals take
// part as they do for a user. Selecting everything first matters for the password field, where
// marks left behind would stand for old characters.
void SetText(zebPropertiesNotebook& notebook, int id, const QString& text) {
    QLineEdit* entry = Control<QLineEdit>(notebook, id);
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Delete);
    QTest::keyClicks(entry, text);
}

// Everything a test touches outside its own objects is process-wide: environment variables, the
// message box handler, the installed dialog and the logger. SetUp points them at the test and
// TearDown puts them back, so the tests can run in any order.
class NotebookTest : public testing::Test {
protected:
    void SetUp() override {
        OffscreenApplication();
        char pattern[] = "/tmp/quirn-notebook-XXXXXX";
        // mkdtemp writes the final name into the array, which is why the pattern is a writable
        // local and not a string literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        setenv("XDG_CONFIG_HOME", m_folder.c_str(), 1);
        // WriteProfile opens its file with ofstream, which creates no folders, so this one has to
        // exist beforehand.
        mkdir((m_folder + "/quirn").c_str(), 0700);
        // Never the real /etc/xdg: the machine-wide file is the test's own.
        setenv("XDG_CONFIG_DIRS", (m_folder + "/machine").c_str(), 1);
        // Init posts WM_QUIT only when WinQueryQueue finds a queue. Without this one, QuitPosted
        // would have nothing to look at.
        m_queue = pm::WinCreateMsgQueue();
        boxes.clear();
        SetMessageBoxHandler(RecordBox);
        // With a dialog installed, ShowDialog hands over to the notebook at once. Without it,
        // ShowDialog would merely load the profile again and no step would ever run.
        zebProperties::SetDialog(zebShowProperties);
        theLog.SetMode(0);
    }
    void TearDown() override {
        zebProperties::SetDialog(nullptr);
        SetMessageBoxHandler(nullptr);
        // Google Test runs TearDown even after a fatal failure in SetUp, so the queue may not have
        // been created yet.
        if (m_queue) pm::WinDestroyMsgQueue(m_queue);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_CONFIG_DIRS");
        ASSERT_EQ(system(("rm -rf " + m_folder).c_str()), 0);
        theLog.SetMode(0);
    }
    // Each call truncates the file, so a profile holds just the keys given here and every other
    // setting falls back to its default.
    void WriteProfile(const std::string& text) {
        std::ofstream(PrfProfilePath()) << "[QX_QUIRND]\n" << text;
    }
    // "secret" under the default key.
    static std::string StoredSecret() {
        uint8_t stored[8];
        zebPasswd::FromClear("secret", stored);
        // Sixteen digits and a terminating zero. Each snprintf writes two digits and a zero, and
        // the next one overwrites that zero.
        char hex[17];
        for (int index = 0; index < 8; ++index) snprintf(hex + 2 * index, 3, "%02X", stored[index]);
        return std::string("Password=") + hex + "\n";
    }
    // Runs ShowDialog; each step acts on the notebook that is open at that
    // moment and must end it. Returns how many notebooks were opened.
    int Run(zebProperties& properties, std::vector<Step> steps, bool viaInit = false) {
        size_t next = 0;
        int opened = 0;
        // The timer has to be running before the notebook opens, because the call below returns
        // only after the last notebook has closed. Its callback runs in the event loop that the
        // open notebook keeps going.
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            // A reopened notebook may live at the address of the last one.
            zebPropertiesNotebook* notebook = zebOpenNotebook();
            if (!notebook || notebook->property("driven").toBool() || !notebook->isVisible()) return;
            // The mark is set before the step runs: a step sends events, and a timer tick during
            // it must not play a second step on the same notebook.
            notebook->setProperty("driven", true);
            ++opened;
            if (next < steps.size()) {
                steps[next++](*notebook);
            } else {
                // Closing the surplus notebook lets Run return and report the failure instead of
                // waiting for a step that does not exist.
                ADD_FAILURE() << "one notebook too many";
                notebook->Cancel();
            }
        });
        driver.start(5);
        // Through Init, the notebook appears only if the stored password is empty and one is
        // required. The other way needs an earlier Init on the same properties, which gives them
        // their server.
        if (viaInit) {
            properties.Init(&m_server);
        } else {
            properties.ShowDialog(true);
        }
        return opened;
    }
    std::string Password() {
        uint8_t stored[8];
        m_server.GetPassword(stored);
        return zebPasswd::ToText(stored).c_str();
    }
    // Empties the queue while looking, so a later call in the same test sees only what was posted
    // after this one.
    bool QuitPosted() {
        pm::QMSG message;
        bool quit = false;
        while (pm::WinPeekMsg(message, true)) quit = quit || message.msg == pm::WM_QUIT;
        return quit;
    }

    std::string m_folder;
    pm::HMQ m_queue = 0;
    // zebProperties keeps a plain pointer to the server. As a member of the fixture, the server
    // outlives the properties objects that the tests create in their loops.
    QuietServer m_server;
};

// A mark picks the old character by its code and not by its place in the field. Without the third
// mark, the field holds codes 1, 2, 4, 5, 6, which select s, e, r, e, t from "secret" and give
// "seret". Typing x over the first mark leaves 2 to 6 and gives "xecret".
TEST(PasswordField, MarksStandForTheOldCharacters) {
    struct Case {
        std::string field;
        const char* old;
        bool changed;
        const char* result;
    };
    const std::string marks = PasswordMarks(6);
    const Case cases[] = {
        {marks, "secret", true, "secret"},  // the zero after the marks counts as a change of nothing
        {PasswordMarks(8), "12345678", false, "12345678"},
        {"abc", "secret", true, "abc"},
        {marks + "x", "secret", true, "secretx"},
        {"x" + marks.substr(1), "secret", true, "xecret"},
        {marks.substr(0, 2) + marks.substr(3), "secret", true, "seret"},
        {"", "secret", true, ""},
        {"abcdefghij", "", true, "abcdefgh"},
    };
    EXPECT_EQ(marks, std::string("\1\2\3\4\5\6"));
    for (const Case& item : cases) {
        char result[9];
        EXPECT_EQ(ResolvePasswordField(item.field.c_str(), item.old, result), item.changed) << item.result;
        EXPECT_STREQ(result, item.result);
    }
}

// Covers the whole way of a password: profile, server, marks in the field, OK, server, profile.
// The untouched case matters most, since a field full of marks must give back the old password and
// not the marks themselves.
TEST_F(NotebookTest, PasswordPlaceholdersAndTypedPasswords) {
    struct Case {
        const char* name;
        Step edit;
        const char* stored;
    };
    const Case cases[] = {
        {"untouched", [](zebPropertiesNotebook&) {}, "secret"},
        {"typed over", [](zebPropertiesNotebook& n) { SetText(n, 102, "abc"); }, "abc"},
        {"only 8 count", [](zebPropertiesNotebook& n) { SetText(n, 102, "abcdefghijk"); }, "abcdefgh"},
        {"appended", [](zebPropertiesNotebook& n) {
             // Puts the cursor behind the sixth mark without selecting anything, so the field
             // holds the codes 1 to 6 followed by "!", which resolves to "secret!".
             QLineEdit* entry = Control<QLineEdit>(n, 102);
             entry->end(false);
             QTest::keyClicks(entry, "!");
         }, "secret!"},
    };
    for (const Case& item : cases) {
        // Written anew for every case, because OK in the previous case has stored a different
        // password.
        WriteProfile("AuthRequired=1\n" + StoredSecret());
        zebProperties properties;
        properties.Init(&m_server);
        QString shown;
        EXPECT_EQ(Run(properties, {[&](zebPropertiesNotebook& n) {
                      QLineEdit* entry = Control<QLineEdit>(n, 102);
                      // displayText is what the entry paints, after the echo mode has replaced the
                      // characters, while text() holds the marks. Six marks for "secret" show that
                      // the length is kept and the clear text is not.
                      shown = entry->displayText();
                      EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
                      EXPECT_EQ(entry->text().size(), 6) << item.name;
                      item.edit(n);
                      Ok(n);
                  }}),
                  1);
        EXPECT_FALSE(shown.contains("secret")) << item.name;
        EXPECT_EQ(Password(), item.stored) << item.name;
        // What OK stored is what the next start reads.
        QuietServer reloaded;
        zebProperties again;
        again.Init(&reloaded);
        uint8_t stored[8];
        reloaded.GetPassword(stored);
        EXPECT_STREQ(zebPasswd::ToText(stored).c_str(), item.stored) << item.name;
    }
}

// Each case starts from a profile, clicks the listed controls in order and checks only the
// controls it names. A number listed twice in clicks switches the box and then switches it back.
// With the listener off, 103 stays disabled even when automatic port selection is off too. After a
// click on 111 has disabled 113 and 114, a click on 112 brings them back.
TEST_F(NotebookTest, ControlsFollowTheirSwitches) {
    struct Case {
        const char* name;
        const char* profile;
        std::vector<int> clicks;
        std::vector<int> enabled;
        std::vector<int> disabled;
    };
    const Case cases[] = {
        {"defaults", "", {}, {101, 102, 104, 110, 111, 112, 113, 114}, {103, 108}},
        {"listener off", "", {101}, {101}, {102, 103, 104}},
        {"listener back on", "", {101, 101}, {102, 104}, {103}},
        {"auto off", "", {104}, {103}, {}},
        {"starts without listener", "SocketConnect=0\nAutoPortSelect=0\n", {}, {}, {102, 103, 104}},
        {"no window polling", "", {111}, {110}, {113, 114}},
        {"cursor polling", "", {111, 112}, {113, 114}, {}},
        // The notebook shows the logger's state (off in this test program) and
        // leaves the logging controls enabled until the box is clicked.
        {"logging untouched", "", {}, {121, 122, 123, 124, 125}, {}},
        {"logging on", "", {120}, {121, 122, 123, 124, 125}, {}},
        {"logging off", "", {120, 120}, {}, {121, 122, 123, 124, 125}},
    };
    for (const Case& item : cases) {
        WriteProfile(item.profile + StoredSecret());
        zebProperties properties;
        properties.Init(&m_server);
        Run(properties, {[&](zebPropertiesNotebook& n) {
            for (int id : item.clicks) {
                QWidget* control = Control<QWidget>(n, id);
                // Climbs from the control to the page that holds it. A parent without a numeric
                // name converts to 0, which is below 23, and is passed over. The page is then
                // brought to the front, so the click lands on a visible control.
                QWidget* page = control->parentWidget();
                while (page && page->objectName().toInt() < 23) page = page->parentWidget();
                n.findChild<QTabWidget*>("22")->setCurrentWidget(page);
                Click(n, id);
            }
            for (int id : item.enabled) EXPECT_TRUE(Control<QWidget>(n, id)->isEnabled()) << item.name << " " << id;
            for (int id : item.disabled) EXPECT_FALSE(Control<QWidget>(n, id)->isEnabled()) << item.name << " " << id;
            Escape(n);
        }});
    }
}

TEST_F(NotebookTest, OkAppliesThePagesAndStoresThem) {
    WriteProfile(StoredSecret() + "LockSetting=2\n");
    zebProperties properties;
    properties.Init(&m_server);
    const std::string log = m_folder + "/other.log";
    Run(properties, {[&](zebPropertiesNotebook& n) {
        EXPECT_TRUE(Control<QRadioButton>(n, 108)->isChecked());
        Click(n, 104);
        SetText(n, 103, "3");
        Click(n, 109);
        EXPECT_TRUE(Control<QCheckBox>(n, 130)->isChecked());  // viewers are announced by default
        Click(n, 130);
        n.findChild<QTabWidget*>("22")->setCurrentIndex(2);
        SetText(n, 118, "+10.0.");
        SetText(n, 122, "x");
        SetText(n, 124, QString::fromStdString(log));
        Ok(n);
    }});
    EXPECT_EQ(m_server.lastPort, 5903);
    EXPECT_FALSE(m_server.AutoPortSelect());
    EXPECT_FALSE(m_server.InputsEnabled());
    EXPECT_EQ(m_server.LockSetting(), 2);  // the disabled choice stays
    EXPECT_EQ(m_server.AuthHosts(), "+10.0.");
    EXPECT_FALSE(m_server.NotifyViewers());
    EXPECT_EQ(theLog.GetLevel(), 0);
    EXPECT_STREQ(theLog.GetFile(), log.c_str());
    std::ifstream profile(PrfProfilePath());
    std::string text((std::istreambuf_iterator<char>(profile)), {});
    EXPECT_NE(text.find("PortNumber=5903"), std::string::npos) << text;
    EXPECT_NE(text.find("AuthHosts=+10.0."), std::string::npos) << text;
    EXPECT_NE(text.find("NotifyViewers=0"), std::string::npos) << text;

    // An emptied file name means the default one.
    Run(properties, {[&](zebPropertiesNotebook& n) {
        n.findChild<QTabWidget*>("22")->setCurrentIndex(2);
        SetText(n, 124, "");
        Ok(n);
    }});
    EXPECT_STREQ(theLog.GetFile(), "quirn.log");
}

TEST_F(NotebookTest, CancelKeepsTheProfile) {
    WriteProfile(StoredSecret());
    zebProperties properties;
    properties.Init(&m_server);
    Run(properties, {[&](zebPropertiesNotebook& n) {
        SetText(n, 102, "other");
        // Clicks the Cancel button, where other tests press Escape. The typed password must not
        // reach the server.
        Click(n, 2);
    }});
    EXPECT_EQ(Password(), "secret");
}

// The certificate made on first start is the one whose fingerprint the
// notebook and the About box show.
TEST_F(NotebookTest, MiscPageAndAboutBoxShowTheCertificateFingerprint) {
    WriteProfile(StoredSecret());
    zebProperties properties;
    properties.Init(&m_server);
    ASSERT_TRUE(m_server.Security().credentials);
    const std::string fingerprint = m_server.Security().credentials->Fingerprint();
    Run(properties, {[&](zebPropertiesNotebook& n) {
        EXPECT_TRUE(Control<QLabel>(n, 127)->text().contains(QString::fromStdString(fingerprint)));
        Click(n, 2);
    }});
    // The About box shows the same.
    zebAboutBox about;
    const QLabel* shown = about.findChild<QLabel*>("fingerprint");
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->text().contains(QString::fromStdString(fingerprint)));
}

TEST_F(NotebookTest, AllowPropertiesZeroShowsTheBoxInstead) {
    struct Case {
        const char* user;     // the user's own AllowProperties line
        const char* machine;  // the machine-wide file's, or null for no file
    };
    // The machine-wide file wins even where the user's file says 1.
    for (const Case& test : {Case{"AllowProperties=0\n", nullptr}, Case{"AllowProperties=1\n", "AllowProperties=0\n"}}) {
        boxes.clear();
        if (test.machine) {
            // mkdir creates one level at a time, so the parent comes first. The machine-wide file
            // stays for the rest of the test, which is why the case without one is listed before
            // it.
            mkdir((m_folder + "/machine").c_str(), 0700);
            mkdir((m_folder + "/machine/quirn").c_str(), 0700);
            std::ofstream(PrfMachineProfilePath()) << "[QX_QUIRND]\n" << test.machine;
        }
        // The stored password keeps Init quiet, so the one box recorded comes from ShowDialog.
        WriteProfile(test.user + StoredSecret());
        zebProperties properties;
        properties.Init(&m_server);
        EXPECT_EQ(Run(properties, {}), 0) << test.user;
        ASSERT_EQ(boxes.size(), 1u) << test.user;
        // rfind with start position 0 can match only at the beginning, so this compares the
        // opening words and leaves the rest of the message free.
        EXPECT_EQ(boxes[0].rfind("This machine has been preconfigured with QUIRN settings", 0), 0u);
    }
}

TEST_F(NotebookTest, EmptyRequiredPasswordReopensWithTheWarningOrQuits) {
    const std::string warning =
        "WARNING : Running QUIRN without setting a password is a dangerous security risk!\n"
        "Until you set a password, QUIRN will not accept incoming connections.";
    {
        WriteProfile("AuthRequired=1\n");
        zebProperties properties;
        // The first OK leaves the password empty, which brings the warning and a second notebook;
        // there "pw" is typed and accepted. That makes two notebooks, one box and no quit message.
        const int opened = Run(properties, {Ok, [](zebPropertiesNotebook& n) {
                                                SetText(n, 102, "pw");
                                                Ok(n);
                                            }},
                               true);
        EXPECT_EQ(opened, 2);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], warning);
        EXPECT_EQ(Password(), "pw");
        EXPECT_FALSE(QuitPosted());
    }
    {
        boxes.clear();
        WriteProfile("AuthRequired=1\n");
        zebProperties properties;
        // Cancelling while a required password is missing ends the program: no warning, no second
        // notebook, just WM_QUIT in the queue.
        EXPECT_EQ(Run(properties, {Escape}, true), 1);
        EXPECT_TRUE(boxes.empty());
        EXPECT_TRUE(QuitPosted());
    }
    {
        // Unchecking "Password required" warns, and lets an empty password pass.
        WriteProfile("AuthRequired=1\n");
        zebProperties properties;
        // The single box comes from the click on 117. OK then adds none and opens no second
        // notebook, since an empty password is allowed once none is required.
        EXPECT_EQ(Run(properties, {[](zebPropertiesNotebook& n) {
                                       n.findChild<QTabWidget*>("22")->setCurrentIndex(2);
                                       Click(n, 117);
                                       Ok(n);
                                   }},
                      true),
                  1);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0], "Running QUIRN without a password authentication is a dangerous security risk!\nYou are warned.");
        EXPECT_FALSE(QuitPosted());
    }
}

TEST_F(NotebookTest, SecondRequestWhileOpenIsIgnored) {
    WriteProfile(StoredSecret());
    zebProperties properties;
    properties.Init(&m_server);
    EXPECT_EQ(Run(properties, {[&](zebPropertiesNotebook& n) {
                  // Called from inside the first notebook's step, so the outer ShowDialog has not
                  // returned yet. A second notebook would change what zebOpenNotebook returns and
                  // raise the count above 1.
                  properties.ShowDialog(true);  // returns at once
                  EXPECT_EQ(zebOpenNotebook(), &n);
                  Escape(n);
              }}),
              1);
    EXPECT_FALSE(properties.DialogOpen());
}

// A display number is applied only when both its ports exist: the RFB port
// 5900 + n and the HTTP port 100 below it. Anything else is refused with a
// box and the notebook stays open for a correction.
TEST_F(NotebookTest, DisplayNumberOutsideThePortRangeIsRefused) {
    struct Case {
        const char* text;
        int port;  // 0: refused
    };
    const Case cases[] = {
        {"0", 5900},      {"7", 5907},   {" 12", 5912}, {"59635", 65535}, {"-5799", 101},
        {"99999", 0},     {"-1x", 0},    {"59636", 0},  {"-5800", 0},     {"", 0},
        {"x", 0},         {"1.5", 0},
    };
    WriteProfile(StoredSecret());
    zebProperties properties;
    properties.Init(&m_server);
    for (const Case& test : cases) {
        boxes.clear();
        m_server.lastPort = 0;
        const int portBefore = m_server.PortNumber();
        bool stayedOpen = false;
        Run(properties, {[&](zebPropertiesNotebook& n) {
            if (Control<QCheckBox>(n, 104)->isChecked()) Click(n, 104);
            SetText(n, 103, test.text);
            n.findChild<QTabWidget*>("22")->setCurrentIndex(3);
            Ok(n);
            stayedOpen = zebOpenNotebook() == &n && n.isVisible();
            if (stayedOpen) {
                EXPECT_EQ(n.findChild<QTabWidget*>("22")->currentIndex(), 0) << test.text;
                EXPECT_EQ(n.focusWidget(), Control<QWidget>(n, 103)) << test.text;
                n.Cancel();
            }
        }});
        if (test.port == 0) {
            EXPECT_TRUE(stayedOpen) << test.text;
            EXPECT_EQ(m_server.PortNumber(), portBefore) << test.text;
            ASSERT_EQ(boxes.size(), 1u) << test.text;
            EXPECT_EQ(boxes[0],
                      "The Display Number must be a whole number from -5799 to 59635: viewers connect to port 5900 + "
                      "Display Number and browsers to the port 100 below it, and both must lie between 1 and 65535.");
        } else {
            EXPECT_FALSE(stayedOpen) << test.text;
            EXPECT_TRUE(boxes.empty()) << test.text;
            EXPECT_EQ(m_server.lastPort, test.port) << test.text;
        }
    }
}

// With Auto the server picks its port, so the field's text does not matter.
TEST_F(NotebookTest, DisplayNumberIsNotCheckedWithAuto) {
    WriteProfile(StoredSecret());
    zebProperties properties;
    properties.Init(&m_server);
    Run(properties, {[&](zebPropertiesNotebook& n) {
        Click(n, 104);
        SetText(n, 103, "99999");
        Click(n, 104);
        Ok(n);
    }});
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(m_server.AutoPortSelect());
}

TEST_F(NotebookTest, ProfilePortOutsideTheRangeMeansTheDefault) {
    for (const char* stored : {"105899", "65536", "100", "-1"}) {
        LogCapture log(0);
        WriteProfile(StoredSecret() + "AutoPortSelect=0\nPortNumber=" + stored + "\n");
        zebProperties properties;
        properties.Init(&m_server);
        EXPECT_EQ(m_server.lastPort, 5900) << stored;
        EXPECT_NE(log.Text().find(std::string("zebproperties : PortNumber ") + stored +
                                  " puts the RFB or HTTP port outside 1-65535 - using 5900"),
                  std::string::npos)
            << stored << log.Text();
    }
    LogCapture log(0);
    WriteProfile(StoredSecret() + "AutoPortSelect=0\nPortNumber=65535\n");
    zebProperties properties;
    properties.Init(&m_server);
    EXPECT_EQ(m_server.lastPort, 65535);
    EXPECT_EQ(log.Text().find("PortNumber"), std::string::npos) << log.Text();
}

// At the first start the notebook is there for the password: typing goes
// straight into its field.
TEST_F(NotebookTest, FirstStartFocusesThePassword) {
    WriteProfile("AuthRequired=1\n");
    zebProperties properties;
    bool focused = false;
    Run(properties, {[&](zebPropertiesNotebook& n) {
        focused = n.focusWidget() == Control<QWidget>(n, 102);
        QTest::keyClicks(n.focusWidget(), "typed");
        Ok(n);
    }},
        true);
    EXPECT_TRUE(focused);
    EXPECT_EQ(Password(), "typed");
}

}  // namespace

/*
 * Runs the settings store against a recording server to check which profile values reach the
 * server and in what order, what a save writes back, which keys belong to the administrator, and
 * what start-up does without a password. A typical test writes a profile into its own temporary
 * folder, calls Init on a new store, and then examines the recorded calls, the server's getters,
 * the profile text or the captured boxes. The environment variables, the message box handler, the
 * box list and the password key are shared by the whole process, so the fixture has to set or
 * reset them around each test.
 */
#include "ui/zebproperties.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/zeblog.h"
#include "platform/msgbox.h"
#include "platform/pmwin.h"
#include "platform/profile.h"
#include "server/zebpasswd.h"
#include "server/zebserver.h"

namespace {

// A server that records what the settings store hands it, in order, and
// never opens a listener.
class RecordingServer : public zebServer {
public:
    // Entries have the form Name(value) and stand in the order of the calls, so comparing the
    // whole vector checks order, values and number of calls at once.
    std::vector<std::string> calls;

    // A bool arrives converted to long, so true is recorded as 1 and false as 0.
    void Record(const std::string& name, long value) { calls.push_back(name + "(" + std::to_string(value) + ")"); }

    // The value stays in this class and is not passed to zebServer; the getter below reads the
    // same field. The true returned tells the store that the change succeeded.
    bool SetLoopbackOnly(bool on) override {
        Record("SetLoopbackOnly", on);
        m_loopbackOnly = on;
        return true;
    }
    bool LoopbackOnly() override { return m_loopbackOnly; }
    // Setters whose getter is not overridden here record the call and then pass the value on, so
    // that zebServer's own getter gives it back when the settings are saved or checked.
    void SetAllowLoopback(bool on) override {
        Record("SetAllowLoopback", on);
        zebServer::SetAllowLoopback(on);
    }
    void SetAuthRequired(bool on) override {
        Record("SetAuthRequired", on);
        zebServer::SetAuthRequired(on);
    }
    void SetConnectPriority(int priority) override {
        Record("SetConnectPriority", priority);
        zebServer::SetConnectPriority(priority);
    }
    // Null is recorded as "none", which keeps it apart from an empty string, recorded as
    // "SetAuthHosts()". AuthHosts() returns an empty string for both.
    void SetAuthHosts(const char* hosts) override {
        calls.push_back(std::string("SetAuthHosts(") + (hosts ? hosts : "none") + ")");
        m_hosts = hosts ? hosts : "";
    }
    std::string AuthHosts() override { return m_hosts; }
    void SetQuerySetting(int value) override {
        Record("SetQuerySetting", value);
        zebServer::SetQuerySetting(value);
    }
    void SetQueryTimeout(int value) override {
        Record("SetQueryTimeout", value);
        zebServer::SetQueryTimeout(value);
    }
    void SetIdleTimeout(int value) override {
        Record("SetIdleTimeout", value);
        zebServer::SetIdleTimeout(value);
    }
    // Only a flag changes, so a test can switch the listener on and off without a socket;
    // SocketConnectEnabled() reports that flag to the store.
    bool EnableSocketConnect(bool on) override {
        Record("EnableSocketConnect", on);
        m_listening = on;
        return true;
    }
    bool SocketConnectEnabled() override { return m_listening; }
    bool EnableHTTPConnect(bool on) override {
        Record("EnableHTTPConnect", on);
        m_http = on;
        return true;
    }
    bool HTTPConnectEnabled() override { return m_http; }
    void SetInputsEnabled(bool on) override {
        Record("SetInputsEnabled", on);
        zebServer::SetInputsEnabled(on);
    }
    void SetPassword(const uint8_t password[8]) override {
        calls.push_back("SetPassword(" + std::string(zebPasswd::ToText(password).c_str()) + ")");
        memcpy(m_stored, password, sizeof m_stored);
    }
    void GetPassword(uint8_t password[8]) override { memcpy(password, m_stored, sizeof m_stored); }
    void SetAutoPortSelect(bool on) override {
        Record("SetAutoPortSelect", on);
        m_autoPort = on;
    }
    bool AutoPortSelect() override { return m_autoPort; }
    // Kept here and not forwarded, as for the listeners: PortNumber() returns the last port given
    // to this override, or 5900 before the first call.
    void SetPortNumber(int port) override {
        Record("SetPortNumber", port);
        m_port = port;
    }
    int PortNumber() override { return m_port; }
    void SetLockSetting(int value) override {
        Record("SetLockSetting", value);
        zebServer::SetLockSetting(value);
    }
    void SetPollUnderCursor(bool on) override {
        Record("SetPollUnderCursor", on);
        zebServer::SetPollUnderCursor(on);
    }
    void SetPollForeground(bool on) override {
        Record("SetPollForeground", on);
        zebServer::SetPollForeground(on);
    }
    void SetPollFullScreen(bool on) override {
        Record("SetPollFullScreen", on);
        zebServer::SetPollFullScreen(on);
    }
    void SetOnlyPollConsole(bool on) override {
        Record("SetOnlyPollConsole", on);
        zebServer::SetOnlyPollConsole(on);
    }
    void SetOnlyPollOnEvent(bool on) override {
        Record("SetOnlyPollOnEvent", on);
        zebServer::SetOnlyPollOnEvent(on);
    }
    void SetUseTimer(bool on) override {
        Record("SetUseTimer", on);
        zebServer::SetUseTimer(on);
    }
    void SetUseDeferred(bool on) override {
        Record("SetUseDeferred", on);
        zebServer::SetUseDeferred(on);
    }
    void SetColordepth15bit(bool on) override {
        Record("SetColordepth15bit", on);
        zebServer::SetColordepth15bit(on);
    }

    // Desktop callbacks, never reached by the settings store.
    void InstallHooks(pm::HMQ) override {}
    void RemoveHooks() override {}
    void DisplayLost() override {}
    void ReleaseModifierKeys() override {}

private:
    bool m_loopbackOnly = false;
    bool m_listening = false;
    bool m_http = false;
    // This and the port below start at the same values as the store's own defaults, automatic
    // selection and 5900.
    bool m_autoPort = true;
    int m_port = 5900;
    std::string m_hosts;
    uint8_t m_stored[8] = {};
};

// One captured message box; its kind is not kept.
struct Box {
    std::string text;
    std::string caption;
};
// Global because the handler is a plain function with no object to write to. SetUp empties it, or
// boxes from one test would be counted in the next.
std::vector<Box> boxes;

void RecordBox(const std::string& text, const std::string& caption, MsgBoxKind) {
    boxes.push_back({text, caption});
}

// Gives every test an empty profile folder of its own and undoes the process-wide changes
// afterwards. No profile exists until a test writes one.
class zebPropertiesTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quirn-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        setenv("XDG_CONFIG_HOME", m_folder.c_str(), 1);
        // Never the real /etc/xdg: the machine-wide file is the test's own.
        setenv("XDG_CONFIG_DIRS", (m_folder + "/machine").c_str(), 1);
        boxes.clear();
        SetMessageBoxHandler(RecordBox);
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        // Init makes the profile's PasswordKey the key for the whole process, and one test sets a
        // key itself. Without this reset, later tests would decode their stored passwords with the
        // wrong key.
        SetPasswordKey(kDefaultPasswordKey);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_CONFIG_DIRS");
        std::string command = "rm -rf " + m_folder;
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Replaces the whole file. The section header is always the first line, so every key follows a
    // line break, which HasKey and the searches for whole lines rely on.
    void WriteProfile(const std::string& text) {
        std::string folder = m_folder + "/quirn";
        mkdir(folder.c_str(), 0700);
        std::ofstream(PrfProfilePath()) << "[QX_QUIRND]\n" << text;
    }
    void WriteMachineProfile(const std::string& text) {
        mkdir((m_folder + "/machine").c_str(), 0700);
        mkdir((m_folder + "/machine/quirn").c_str(), 0700);
        std::ofstream(PrfMachineProfilePath()) << "[QX_QUIRND]\n" << text;
    }
    // Reads the raw text rather than going through the profile reader, so that tests see what was
    // written to disk. A missing file gives an empty string.
    std::string Profile() {
        std::ifstream file(PrfProfilePath());
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // The line break before and the equals sign after make the whole key name match: "Password" is
    // not found in "PasswordKey=".
    bool HasKey(const std::string& key) { return Profile().find("\n" + key + "=") != std::string::npos; }
    // With the notebook locked nothing the user changes reaches the file.
    void ExpectLockedAndUnwritten(RecordingServer& server, zebProperties& properties) {
        // Taken before Init, so that a write made while loading would be noticed as well as one
        // made by SaveSettings.
        const std::string before = Profile();
        properties.Init(&server);
        EXPECT_FALSE(properties.AllowProperties());
        // Differs from the IdleTimeout=5 in the callers' profiles, so a save that did go through
        // would change the text.
        server.SetIdleTimeout(99);
        properties.SaveSettings();
        EXPECT_EQ(Profile(), before);
    }
    // The calls of the first load from ApplySettings on.
    static std::vector<std::string> ApplyCalls(const RecordingServer& server) {
        // A search with rfind from position 0 is a test for a prefix. The five calls for the
        // loopback, authentication, priority and host settings come before SetQuerySetting and are
        // dropped; if it is never called, the result is empty.
        auto first = std::find_if(server.calls.begin(), server.calls.end(),
                                  [](const std::string& call) { return call.rfind("SetQuerySetting(", 0) == 0; });
        return std::vector<std::string>(first, server.calls.end());
    }

    std::string m_folder;
};

TEST_F(zebPropertiesTest, EmptyProfileGivesTheDefaultsInOrder) {
    RecordingServer server;
    // Switched off beforehand, so that the check after Init proves the load turned it on and did
    // not just leave it alone.
    server.SetNotifyViewers(false);
    zebProperties properties;
    properties.Init(&server);
    EXPECT_TRUE(server.NotifyViewers());  // on unless the user turns it off
    // The same 22 calls are expected twice, once for the load and once for the reload.
    // SetPortNumber is missing from both because AutoPortSelect is on. A new setter call in the
    // store, or a changed order, has to be entered in both halves.
    EXPECT_EQ(server.calls, (std::vector<std::string>{
                                "SetLoopbackOnly(0)", "SetAllowLoopback(0)", "SetAuthRequired(1)",
                                "SetConnectPriority(0)", "SetAuthHosts(none)", "SetQuerySetting(2)",
                                "SetQueryTimeout(10)", "SetIdleTimeout(0)", "EnableHTTPConnect(1)", "SetPassword()",
                                "SetAutoPortSelect(1)", "EnableSocketConnect(1)", "SetInputsEnabled(1)",
                                "SetLockSetting(-1)", "SetPollUnderCursor(0)", "SetPollForeground(1)",
                                "SetPollFullScreen(0)", "SetOnlyPollConsole(1)", "SetOnlyPollOnEvent(0)",
                                "SetUseTimer(1)", "SetUseDeferred(0)", "SetColordepth15bit(0)",
                                // The empty required password: the properties are shown,
                                // which reloads the profile.
                                "SetLoopbackOnly(0)", "SetAllowLoopback(0)", "SetAuthRequired(1)",
                                "SetConnectPriority(0)", "SetAuthHosts(none)", "SetQuerySetting(2)",
                                "SetQueryTimeout(10)", "SetIdleTimeout(0)", "EnableHTTPConnect(1)", "SetPassword()",
                                "SetAutoPortSelect(1)", "EnableSocketConnect(1)", "SetInputsEnabled(1)",
                                "SetLockSetting(-1)", "SetPollUnderCursor(0)", "SetPollForeground(1)",
                                "SetPollFullScreen(0)", "SetOnlyPollConsole(1)", "SetOnlyPollOnEvent(0)",
                                "SetUseTimer(1)", "SetUseDeferred(0)", "SetColordepth15bit(0)"}));
    uint8_t stored[8], empty[8];
    server.GetPassword(stored);
    zebPasswd::FromClear("", empty);
    EXPECT_EQ(memcmp(stored, empty, 8), 0);
    EXPECT_TRUE(properties.AllowProperties());
    // A single box, although the profile was loaded twice.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "QUIRN Warning");
    EXPECT_FALSE(HasKey("Password"));  // loading never writes
}

// The listener and the inputs are switched off before the password and port are set, and set again
// in their usual places afterwards. That is why EnableSocketConnect(0) and SetInputsEnabled(0)
// each appear twice. With AutoPortSelect=0 the stored port is handed over too.
TEST_F(zebPropertiesTest, DisabledListenerAndInputsAreSwitchedOffFirst) {
    WriteProfile("SocketConnect=0\nInputsEnabled=0\nAutoPortSelect=0\nPortNumber=5907\nLockSetting=1\n");
    RecordingServer server;
    zebProperties properties;
    properties.Init(&server);
    std::vector<std::string> calls = ApplyCalls(server);
    // Keeps the 14 calls up to SetPollForeground and cuts off the rest, including whatever a
    // reload adds. Were there fewer, resize would pad with empty strings and the comparison would
    // fail.
    calls.resize(14);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "SetQuerySetting(2)", "SetQueryTimeout(10)", "SetIdleTimeout(0)",
                         "EnableSocketConnect(0)", "EnableHTTPConnect(1)", "SetInputsEnabled(0)", "SetPassword()",
                         "SetAutoPortSelect(0)", "SetPortNumber(5907)", "EnableSocketConnect(0)",
                         "SetInputsEnabled(0)", "SetLockSetting(1)", "SetPollUnderCursor(0)",
                         "SetPollForeground(1)"}));
}

// Looks only at the calls made before the user settings are applied. In the first case
// LoopbackOnly=1 turns AllowLoopback=0 into 1 and drops the host template; in the second, without
// it, both keys reach the server unchanged.
TEST_F(zebPropertiesTest, LoopbackOnlyOverridesAllowLoopbackAndAuthHosts) {
    struct Case {
        const char* profile;
        std::vector<std::string> machineCalls;
    };
    const Case cases[] = {
        {"LoopbackOnly=1\nAllowLoopback=0\nAuthHosts=+10.0.0.1:-\nConnectPriority=2\nAuthRequired=0\n",
         {"SetLoopbackOnly(1)", "SetAllowLoopback(1)", "SetAuthRequired(0)", "SetConnectPriority(2)",
          "SetAuthHosts(none)"}},
        {"AllowLoopback=1\nAuthHosts=+10.0.0.1:-\n",
         {"SetLoopbackOnly(0)", "SetAllowLoopback(1)", "SetAuthRequired(1)", "SetConnectPriority(0)",
          "SetAuthHosts(+10.0.0.1:-)"}},
        // An empty template counts as none.
        {"AuthHosts=\n",
         {"SetLoopbackOnly(0)", "SetAllowLoopback(0)", "SetAuthRequired(1)", "SetConnectPriority(0)",
          "SetAuthHosts(none)"}},
    };
    for (const Case& item : cases) {
        WriteProfile(std::string(item.profile) + "Password=" + std::string("3FA91DAF217BF64E") + "\n");
        RecordingServer server;
        zebProperties properties;
        properties.Init(&server);
        // Exactly the five calls that ApplyCalls leaves out.
        std::vector<std::string> machine(server.calls.begin(), server.calls.begin() + 5);
        EXPECT_EQ(machine, item.machineCalls) << item.profile;
    }
}

// Each value set here differs from the store's default, for example 5905 against 5900 and 300
// against 0. A key that the save or the load left out would come back as its default and fail. A
// new persistent setting needs a line in both halves.
TEST_F(zebPropertiesTest, SaveThenLoadRoundTrip) {
    WriteProfile("Pahzvbtw=2A3Q498114Y44S1Z\n");
    RecordingServer first;
    zebProperties properties;
    properties.Init(&first);
    first.EnableSocketConnect(false);
    first.EnableHTTPConnect(false);
    // Must be off for the port below to be saved, since automatic selection leaves the stored
    // PortNumber as it is.
    first.SetAutoPortSelect(false);
    first.SetPortNumber(5905);
    first.SetInputsEnabled(false);
    first.SetIdleTimeout(300);
    first.SetQuerySetting(1);
    first.SetQueryTimeout(25);
    first.SetLockSetting(1);
    uint8_t stored[8];
    zebPasswd::FromClear("n3wpass", stored);
    first.SetPassword(stored);
    first.SetPollUnderCursor(true);
    first.SetPollForeground(false);
    first.SetPollFullScreen(true);
    first.SetOnlyPollConsole(false);
    first.SetOnlyPollOnEvent(true);
    first.SetUseTimer(false);
    first.SetUseDeferred(true);
    first.SetAuthRequired(false);
    first.SetAuthHosts("-:+192.168.1.");
    first.SetColordepth15bit(true);
    first.SetNotifyViewers(false);
    first.SetSharePrimary(false);
    properties.SaveSettings();

    // A new server and a new store hold nothing from the first pair, so the values can only have
    // come through the file.
    RecordingServer second;
    zebProperties reloaded;
    reloaded.Init(&second);
    EXPECT_FALSE(second.SocketConnectEnabled());
    EXPECT_FALSE(second.HTTPConnectEnabled());
    EXPECT_FALSE(second.AutoPortSelect());
    EXPECT_EQ(second.PortNumber(), 5905);
    EXPECT_FALSE(second.InputsEnabled());
    EXPECT_EQ(second.IdleTimeout(), 300);
    EXPECT_EQ(second.QuerySetting(), 1);
    EXPECT_EQ(second.QueryTimeout(), 25);
    EXPECT_EQ(second.LockSetting(), 1);
    second.GetPassword(stored);
    EXPECT_STREQ(zebPasswd::ToText(stored).c_str(), "n3wpass");
    EXPECT_TRUE(second.PollUnderCursor());
    EXPECT_FALSE(second.PollForeground());
    EXPECT_TRUE(second.PollFullScreen());
    EXPECT_FALSE(second.OnlyPollConsole());
    EXPECT_TRUE(second.OnlyPollOnEvent());
    EXPECT_FALSE(second.UseTimer());
    EXPECT_TRUE(second.UseDeferred());
    EXPECT_FALSE(second.AuthRequired());
    EXPECT_EQ(second.AuthHosts(), "-:+192.168.1.");
    EXPECT_TRUE(second.Colordepth15bit());
    EXPECT_FALSE(second.NotifyViewers());
    EXPECT_FALSE(second.SharePrimary());
    // The profile held a password at both starts, so neither had reason to warn.
    EXPECT_TRUE(boxes.empty());
}

TEST_F(zebPropertiesTest, SaveWritesLoggerValuesAndEmptyHosts) {
    WriteProfile("Pahzvbtw=2A3Q498114Y44S1Z\nAuthHosts=+1.2.3.4\n");
    RecordingServer server;
    zebProperties properties;
    properties.Init(&server);
    server.SetAuthHosts(nullptr);
    // The log object is shared by all tests, so its level is put back as soon as the save is done.
    int oldLevel = theLog.GetLevel();
    theLog.SetLevel(4);
    properties.SaveSettings();
    theLog.SetLevel(oldLevel);
    std::string text = Profile();
    // The line breaks on both sides make the value match as a whole: LogLevel=4 would not be
    // satisfied by LogLevel=40.
    EXPECT_NE(text.find("\nAuthHosts=\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nLogLevel=4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nLogAppend=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nLogging=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPahzvbtw=2A3Q498114Y44S1Z\n"), std::string::npos) << text;
    RecordingServer reloaded;
    zebProperties again;
    again.Init(&reloaded);
    // Exactly one call, because the empty key loads as null and the password that is present
    // leaves no cause for a reload.
    EXPECT_EQ(std::count(reloaded.calls.begin(), reloaded.calls.end(), "SetAuthHosts(none)"), 1);
}

TEST_F(zebPropertiesTest, AutoPortSelectLeavesTheStoredPortAlone) {
    WriteProfile("Pahzvbtw=2A3Q498114Y44S1Z\nAutoPortSelect=1\nPortNumber=5907\n");
    RecordingServer server;
    zebProperties properties;
    properties.Init(&server);
    // Counts calls by prefix, whatever port they were given.
    EXPECT_EQ(std::count_if(server.calls.begin(), server.calls.end(),
                            [](const std::string& call) { return call.rfind("SetPortNumber", 0) == 0; }),
              0);
    // The qualified name bypasses the recorder, so its PortNumber() still returns 5900. Whether a
    // save took 5901 or 5900, it would overwrite the 5907 in the profile and fail the check below.
    server.zebServer::SetPortNumber(5901);  // the automatic choice
    properties.SaveSettings();
    EXPECT_NE(Profile().find("\nPortNumber=5907\n"), std::string::npos) << Profile();
}

TEST_F(zebPropertiesTest, AdministratorKeysAreNeverWritten) {
    const char* adminKeys[] = {"LoopbackOnly", "ListenAddress", "AllowLoopback", "ConnectPriority",
                               "AllowProperties", "PasswordKey"};
    WriteProfile("Pahzvbtw=2A3Q498114Y44S1Z\n");
    RecordingServer server;
    zebProperties properties;
    properties.Init(&server);
    // These are set on the server directly, so that it holds values which a careless save could
    // write out.
    server.SetLoopbackOnly(true);
    server.SetAllowLoopback(true);
    server.SetConnectPriority(2);
    server.SetListenAddress("::1");
    properties.SaveSettings();
    // Shows that the save really reached the file; otherwise the missing administrator keys would
    // prove nothing.
    EXPECT_TRUE(HasKey("SocketConnect"));
    for (const char* key : adminKeys) EXPECT_FALSE(HasKey(key)) << key;

    // Set by an administrator, they stay exactly as they were.
    WriteProfile("LoopbackOnly=0\nAllowLoopback=1\nConnectPriority=1\nListenAddress=fd00::7\n"
                 "Pahzvbtw=2A3Q498114Y44S1Z\n");
    zebProperties preconfigured;
    RecordingServer other;
    preconfigured.Init(&other);
    EXPECT_EQ(other.ListenAddress(), "fd00::7");
    // The server now disagrees with the profile, 0 against ConnectPriority=1 and false against
    // AllowLoopback=1, and the file has to keep its own values.
    other.SetConnectPriority(0);
    other.SetAllowLoopback(false);
    preconfigured.SaveSettings();
    EXPECT_NE(Profile().find("\nAllowLoopback=1\n"), std::string::npos);
    EXPECT_NE(Profile().find("\nConnectPriority=1\n"), std::string::npos);
    EXPECT_NE(Profile().find("\nListenAddress=fd00::7\n"), std::string::npos);
}

TEST_F(zebPropertiesTest, AllowPropertiesZeroStopsEveryWrite) {
    WriteProfile("AllowProperties=0\nPahzvbtw=2A3Q498114Y44S1Z\nIdleTimeout=5\n");
    RecordingServer server;
    zebProperties properties;
    ExpectLockedAndUnwritten(server, properties);
}

TEST_F(zebPropertiesTest, MachineWideFileWinsForTheAdministratorKeys) {
    ASSERT_EQ(PrfMachineProfilePath(), m_folder + "/machine/quirn/quirn.ini");
    // Each key here contradicts the user's file written next. IdleTimeout=7 is not an
    // administrator key and is present to show that it is ignored.
    WriteMachineProfile("AllowProperties=0\nLoopbackOnly=1\nConnectPriority=2\nIdleTimeout=7\nListenAddress=::1\n");
    WriteProfile("AllowProperties=1\nLoopbackOnly=0\nAllowLoopback=0\nConnectPriority=0\n"
                 "Pahzvbtw=2A3Q498114Y44S1Z\nIdleTimeout=5\nListenAddress=192.0.2.1\n");
    RecordingServer server;
    zebProperties properties;
    // The user's file says AllowProperties=1, so the lock can only come from the machine-wide 0.
    ExpectLockedAndUnwritten(server, properties);
    EXPECT_TRUE(server.LoopbackOnly());
    EXPECT_EQ(server.ListenAddress(), "::1");
    EXPECT_EQ(server.ConnectPriority(), 2);
    // Only the administrator keys come from the machine-wide file.
    EXPECT_EQ(zebProperties::ReadProfileInt("IdleTimeout", 0), 5);
    // A key the machine-wide file leaves out stays the user's.
    EXPECT_EQ(zebProperties::ReadProfileInt("AllowLoopback", 1), 0);
}

// Off unless allowed; an administrator's 0 wins over the user's 1, and the
// key is never written.
TEST_F(zebPropertiesTest, ViewersResizeTheDesktopOnlyWhereAllowed) {
    struct Case {
        const char* user;
        const char* machine;
        bool allowed;
    };
    // The machine-wide file is written from the third case on.
    const Case cases[] = {{"", nullptr, false},
                          {"AllowDesktopResize=1\n", nullptr, true},
                          {"AllowDesktopResize=1\n", "AllowDesktopResize=0\n", false},
                          {"", "AllowDesktopResize=1\n", true}};
    // The temporary folder lasts for the whole loop, so a machine-wide file stays until a later
    // case replaces it. Cases without one must therefore come first.
    for (const Case& c : cases) {
        if (c.machine) WriteMachineProfile(c.machine);
        WriteProfile(std::string(c.user) + "Pahzvbtw=2A3Q498114Y44S1Z\n");
        RecordingServer server;
        zebProperties properties;
        properties.Init(&server);
        EXPECT_EQ(server.AllowDesktopResize(), c.allowed) << c.user << " / " << (c.machine ? c.machine : "-");
        // Saving comes before the search below, so that the search covers what SaveSettings writes
        // and not only the text the test put there.
        properties.SaveSettings();
        // Where the user's profile already has the key, finding it would say nothing about the
        // save, so those cases are passed over.
        if (!c.user[0]) {
            EXPECT_EQ(Profile().find("AllowDesktopResize"), std::string::npos) << c.machine;
        }
    }
}

TEST_F(zebPropertiesTest, WithoutMachineWideFileTheUsersKeysHold) {
    WriteProfile("AllowProperties=1\nConnectPriority=1\n");
    // The default passed is 0, so a result of 1 must have been read from the user's file. These
    // reads come before XDG_CONFIG_DIRS is changed below and so still look in the test's own
    // folder.
    EXPECT_EQ(zebProperties::ReadProfileInt("AllowProperties", 0), 1);
    EXPECT_EQ(zebProperties::ReadProfileInt("ConnectPriority", 0), 1);
    // An unset or relative XDG_CONFIG_DIRS means the standard folder.
    for (const char* value : {"", "relative/dir:/other"}) {
        // In the second value the first entry is relative and the absolute /other after it is not
        // tried. Only the path is compared; nothing is read from the system folder.
        setenv("XDG_CONFIG_DIRS", value, 1);
        EXPECT_EQ(PrfMachineProfilePath(), "/etc/xdg/quirn/quirn.ini") << value;
    }
    // Of several folders the first one alone is used; the list is not searched.
    setenv("XDG_CONFIG_DIRS", "/first:/second", 1);
    EXPECT_EQ(PrfMachineProfilePath(), "/first/quirn/quirn.ini");
}

// Start-up has three answers to a missing required password or an open server, depending on
// AllowProperties: a notice that authentication is off and locked, a message followed by quitting,
// or a warning after which the user can still set a password.
TEST_F(zebPropertiesTest, EmptyPasswordChecksAtStartUp) {
    const std::string preconfiguredOpen =
        "WARNING : This machine has been preconfigured to allow un-authenticated\n"
        "connections to be accepted and to prevent users from enabling authentication.";
    const std::string preconfiguredLocked =
        "No password has been set & this machine has been preconfigured to prevent users from setting their "
        "own.\nYou must contact a System Administrator to configure QUIRN properly.";
    const std::string warning =
        "WARNING : Running QUIRN without setting a password is a dangerous security risk!\n"
        "Until you set a password, QUIRN will not accept incoming connections.";
    struct Case {
        const char* profile;
        std::string box;  // empty: no box
        bool quits;
    };
    const Case cases[] = {
        {"AllowProperties=0\nAuthRequired=0\n", preconfiguredOpen, false},
        {"AllowProperties=0\nAuthRequired=1\n", preconfiguredLocked, true},
        {"AllowProperties=1\nAuthRequired=1\n", warning, false},
        {"AllowProperties=1\nAuthRequired=0\n", "", false},
        {"AllowProperties=0\nAuthRequired=1\nPahzvbtw=2A3Q498114Y44S1Z\n", "", false},
        // A damaged Password counts as missing: nobody gets in.
        {"AllowProperties=0\nAuthRequired=1\nPassword=3F5D21\n", preconfiguredLocked, true},
    };
    // Created before Init, so that the WM_QUIT with which start-up ends the program has a queue to
    // arrive in.
    pm::HMQ queue = pm::WinCreateMsgQueue();
    ASSERT_NE(queue, 0u);
    for (const Case& item : cases) {
        WriteProfile(item.profile);
        // The list is emptied for every case because SetUp runs only once for the whole loop.
        boxes.clear();
        RecordingServer server;
        zebProperties properties;
        // Init returns true even in the cases that quit; the decision to end travels only through
        // the message queue.
        EXPECT_TRUE(properties.Init(&server));
        if (item.box.empty()) {
            EXPECT_TRUE(boxes.empty()) << item.profile;
        } else {
            ASSERT_EQ(boxes.size(), 1u) << item.profile;
            EXPECT_EQ(boxes[0].text, item.box) << item.profile;
        }
        pm::QMSG message;
        // The loop takes every waiting message and remembers whether one was WM_QUIT. Draining the
        // queue completely keeps one case's quit from being counted in the next.
        bool quit = false;
        while (pm::WinPeekMsg(message, true)) quit = quit || message.msg == pm::WM_QUIT;
        EXPECT_EQ(quit, item.quits) << item.profile;
    }
    pm::WinDestroyMsgQueue(queue);
}

TEST_F(zebPropertiesTest, PasswordKeyDecidesTheStoredFormat) {
    // "secret" as a profile with PasswordKey=0102030405060708 holds it.
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    SetPasswordKey(key);
    uint8_t stored[8];
    zebPasswd::FromClear("secret", stored);
    SetPasswordKey(kDefaultPasswordKey);
    // 16 digits and the terminator. Each snprintf writes two digits and a terminator that the next
    // one overwrites; the last, at offset 14, leaves its terminator in hex[16].
    char hex[17];
    for (int index = 0; index < 8; ++index) snprintf(hex + 2 * index, 3, "%02X", stored[index]);
    WriteProfile(std::string("PasswordKey=0102030405060708\nPassword=") + hex + "\n");
    RecordingServer server;
    zebProperties properties;
    properties.Init(&server);
    server.GetPassword(stored);
    // Decoding uses the key that Init left in force, so this checks PasswordKey and Password
    // together.
    EXPECT_STREQ(zebPasswd::ToText(stored).c_str(), "secret");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(zebPropertiesTest, LoadWhileTheNotebookIsOpenDoesNothing) {
    WriteProfile("Pahzvbtw=2A3Q498114Y44S1Z\n");
    RecordingServer server;
    zebProperties properties;
    properties.Init(&server);
    // Forgets the calls made by Init, so that anything recorded afterwards comes from the second
    // load.
    server.calls.clear();
    properties.SetDialogOpen(true);
    // With the flag set the load must return before it touches the server, or the values shown in
    // the open notebook would no longer match those in force.
    properties.LoadSettings();
    EXPECT_TRUE(server.calls.empty());
}

TEST_F(zebPropertiesTest, ReadProfileStringTreatsEmptyAsMissing) {
    WriteProfile("LogFilename=\nName=x\n");
    // An empty value and a missing key both give null, so a caller needs only one check.
    EXPECT_EQ(zebProperties::ReadProfileString("LogFilename"), nullptr);
    EXPECT_EQ(zebProperties::ReadProfileString("Missing"), nullptr);
    std::unique_ptr<char[]> name = zebProperties::ReadProfileString("Name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name.get(), "x");
    // The default comes back unchanged, even when it is negative.
    EXPECT_EQ(zebProperties::ReadProfileInt("Missing", -7), -7);
}

}  // namespace

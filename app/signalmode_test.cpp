#include "app/signalmode.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Records what signal mode does, one line per action.
class RecordingTarget : public SignalTarget {
public:
    uint32_t window = 0x80000001;
    std::string runtimeProblem;
    std::ostringstream actions;

    uint32_t FindRunningWindow() override { return window; }
    bool Post(uint32_t, uint32_t command, uint32_t parameter) override {
        actions << "post " << command << " " << parameter << ";";
        return true;
    }
    bool Resolves(const std::string& host) override { return host != "nowhere.invalid"; }
    // "dead.example" has nobody listening.
    ControlOutcome ConnectOut(uint32_t, const std::string& host, int port) override {
        actions << "connect " << host << " " << port << ";";
        return host == "dead.example" ? ControlOutcome::Failed : ControlOutcome::Done;
    }
    void ShowBox(const std::string& text, const std::string& caption, MsgBoxKind) override {
        actions << "box " << caption << ": " << text.substr(0, text.find('\n')) << ";";
    }
    std::string RuntimeProblem() override { return runtimeProblem; }
};

struct Case {
    std::vector<std::string> arguments;
    bool runningCopy;
    const char* actions;
    bool success;
};

TEST(SignalMode, CommandLinesPostCommandsAndShowBoxes) {
    const Case cases[] = {
        {{"-settings"}, true, "post 1 0;", true},
        {{"-SETTINGS"}, true, "post 1 0;", true},
        {{"-about"}, true, "post 5 0;", true},
        {{"-kill", "-about"}, true, "post 6 0;post 5 0;", true},
        {{"-connect"}, true, "post 2 0;", true},
        {{"-connect", "", "", "Viewer.Example"}, true, "connect viewer.example 5500;", true},
        {{"-connect 127.0.0.1 -kill"}, true, "connect 127.0.0.1 5500;post 6 0;", true},
        {{"-connect", "viewer.example:2"}, true, "connect viewer.example 5502;", true},
        {{"-connect", "viewer.example::5901"}, true, "connect viewer.example 5901;", true},
        {{"-connect", "[::1]::5999"}, true, "connect ::1 5999;", true},
        {{"-connect", "viewer.example:x", "-kill"}, true,
         "box Add New Client Error: Unable to process specified hostname and display/port;post 6 0;", false},
        {{"-connect", "dead.example::7"}, true,
         "connect dead.example 7;box Add New Client Error: Failed to connect to a listening viewer at dead.example "
         "port 7: nothing accepted the connection there.;",
         false},
        {{"-connect", "viewer.example"}, false, "box QUIRN: No existing instance of QUIRN could be contacted.;", false},
        {{"-connect", "nowhere.invalid", "-kill"}, true, "box Add New Client Error: Unable to resolve host name;post 6 0;", false},
        {{"-settingsx"}, true, "post 1 0;box QUIRN Usage: To send signal to running copy, use:;", false},
        {{"-help"}, true, "box QUIRN Usage: To send signal to running copy, use:;", false},
        {{"-kill", "bogus", "-about"}, true, "post 6 0;box QUIRN Usage: To send signal to running copy, use:;", false},
        {{"-kill"}, false, "box QUIRN: No existing instance of QUIRN could be contacted.;", false},
        {{"-kill", "-about"}, false,
         "box QUIRN: No existing instance of QUIRN could be contacted.;box QUIRN: No existing instance of QUIRN could be contacted.;",
         false},
        {{"-connect", "nowhere.invalid"}, false, "box Add New Client Error: Unable to resolve host name;", false},
        {{"-killer"}, true, "post 6 0;box QUIRN Usage: To send signal to running copy, use:;", false},
    };
    for (const Case& test : cases) {
        RecordingTarget target;
        if (!test.runningCopy) target.window = 0;
        bool success = RunSignalMode(test.arguments, target);
        std::string line;
        for (const std::string& argument : test.arguments) line += argument + " ";
        EXPECT_EQ(target.actions.str(), test.actions) << line;
        EXPECT_EQ(success, test.success) << line;
    }
}

// A runtime folder that is not fit for use is why no copy can be found: that
// is what the user is told, for every command that needed the copy.
TEST(SignalMode, UnfitRuntimeFolderIsReportedInsteadOfAMissingCopy) {
    RecordingTarget target;
    target.window = 0;
    target.runtimeProblem = "The folder /tmp/quirn-0 is open to other users (mode 0755).\nRemove it.";
    EXPECT_FALSE(RunSignalMode({"-kill", "-about"}, target));
    EXPECT_EQ(target.actions.str(),
              "box QUIRN: The folder /tmp/quirn-0 is open to other users (mode 0755).;"
              "box QUIRN: The folder /tmp/quirn-0 is open to other users (mode 0755).;");
}

TEST(SignalMode, UsageBoxHasTheFullText) {
    // Keeps the whole text instead of its first line. If no box were shown, text would stay empty
    // and the comparison below would fail.
    struct UsageTarget : RecordingTarget {
        std::string text;
        void ShowBox(const std::string& shown, const std::string&, MsgBoxKind kind) override {
            text = shown;
            EXPECT_EQ(kind, MsgBoxKind::Information);
        }
    } target;
    RunSignalMode({"-x"}, target);
    EXPECT_EQ(target.text,
              "To send signal to running copy, use:\nquirn [-kill] [-connect <host>] [-connect] [-settings] [-about]\n");
}

}  // namespace

// Starting a real quirn where starting is not plain: a warning box that waits
// for its click, and a runtime folder QUIRN must not use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"

namespace {

std::string Profile(const std::string& extra = "") {
    return "[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0"
           "\nHTTPConnect=0\nLogLevel=9\n" + extra;
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_x.Start(640, 480, 24)); }

    // A window of that exact title shown on the test's display.
    bool WindowShown(const std::string& title, const std::string& scratch) {
        return WaitFor([&] {
            return RunProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                              {"DISPLAY=" + m_x.Name()}, 5000, scratch) == 0 &&
                   !ReadWholeFile(scratch).empty();
        }, 30000);
    }

    XvfbServer m_x;
};

// No password and settings locked by the administrator: the warning box
// opens while the program starts and waits for a click nobody gives. The
// running copy still takes commands meanwhile.
TEST_F(Startup, KillReachesACopyWhoseWarningBoxIsOpen) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(Profile("AllowProperties=0\n"));
    ASSERT_TRUE(quirn.Start());
    ASSERT_TRUE(WindowShown("QUIRN Error", quirn.Home() + "/xdotool.txt")) << quirn.Output();
    EXPECT_NE(quirn.Output().find("WARNING : This machine has been preconfigured to allow un-authenticated"),
              std::string::npos);

    std::string output;
    // The box is still open: nothing has clicked it.
    ASSERT_TRUE(WaitFor([&] { return quirn.RunSignal({"-kill"}, &output) == 0; }, 20000)) << output;
    EXPECT_EQ(quirn.WaitExit(20000), 0);
    EXPECT_NE(quirn.Log().find("quirn : shutting down server\n"), std::string::npos);
}

// A runtime folder left open to others: no copy runs from it, and the user
// is told which folder and what to do, by the server start and by a command.
TEST_F(Startup, RuntimeFolderOpenToOthersStopsTheStart) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(Profile());
    const std::string folder = quirn.Home() + "/run/quirn";
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);

    ASSERT_TRUE(quirn.Start());
    // Its standard error goes to a file: the box is shown as well.
    EXPECT_TRUE(CloseBox(m_x.Name(), quirn.Pid(), "QUIRN", quirn.Home() + "/xdotool.txt"))
        << quirn.Output() << ReadWholeFile(quirn.Home() + "/xdotool.txt");
    const int status = quirn.WaitExit(20000);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running";
    const std::string said = "The folder " + folder + " is open to other users (mode 0755).";
    EXPECT_NE(quirn.Output().find(said), std::string::npos) << quirn.Output();
    EXPECT_NE(quirn.Output().find("Remove it, or set XDG_RUNTIME_DIR"), std::string::npos);
    EXPECT_NE(quirn.Log().find("quirn : " + said), std::string::npos) << quirn.Log();
    EXPECT_FALSE(std::filesystem::exists(folder + "/instance"));

    std::string output;
    EXPECT_NE(quirn.RunSignal({"-about"}, &output), 0);
    EXPECT_NE(output.find(said), std::string::npos) << output;
}

}  // namespace

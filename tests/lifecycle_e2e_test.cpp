// The program's life as a user sees it: start, single instance, signal mode,
// orderly shutdown on -kill and on signals, and recovery after a crash.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/quirnprocess.h"
#include "tests/viewer/testviewer.h"
#include "tests/support/xvfb.h"

namespace {

// A profile that lets quirn serve without asking for a password, on a port
// the system chooses so parallel tests do not meet.
std::string QuietProfile() {
    return "[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0"
           "\nHTTPConnect=0\nLogLevel=9\n";
}

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_x.Start(640, 480, 24)); }
    XvfbServer m_x;
};

TEST_F(Lifecycle, SecondCopyIsRefusedAndKillEndsTheFirstInOrder) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    ASSERT_TRUE(quirn.WaitForLog("quirn : server created ok\n", 20000)) << quirn.Output();
    EXPECT_NE(quirn.Log().find("quirn : Starting QUIRN...\n"), std::string::npos);

    std::string output;
    // The signal copy's mark may not be published until the tray window exists.
    ASSERT_TRUE(WaitFor([&] { return quirn.RunSignal({"-about"}, &output) == 0; }, 10000)) << output;

    QuirnProcess second(m_x.Name());
    // Same home: same instance mark.
    std::vector<std::string> environment = quirn.Environment();
    int status = RunProgram({QuirnBinDir() + "/quirn"}, environment, 20000, quirn.Home() + "/second.txt", quirn.Home());
    EXPECT_NE(status, 0);
    EXPECT_NE(ReadWholeFile(quirn.Home() + "/second.txt").find("Another instance of QUIRN is already running."),
              std::string::npos);
    EXPECT_TRUE(quirn.Running());

    EXPECT_EQ(quirn.RunSignal({"-kill"}, &output), 0) << output;
    EXPECT_EQ(quirn.WaitExit(20000), 0);
    std::string log = quirn.Log();
    EXPECT_NE(log.find("quirn : shutting down server\n"), std::string::npos) << log;

    EXPECT_NE(quirn.RunSignal({"-kill"}, &output), 0);
    EXPECT_NE(output.find("No existing instance of QUIRN could be contacted."), std::string::npos) << output;
}

TEST_F(Lifecycle, ConnectCommandReachesAListeningViewer) {
    viewer::TestViewer listening;
    // Listening viewers wait on the fixed port 5500 (display 0).
    if (!listening.Listen(5500)) GTEST_SKIP() << "port 5500 is taken on this machine";
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    std::string output;
    ASSERT_TRUE(WaitFor([&] { return quirn.RunSignal({"-connect", "127.0.0.1"}, &output) == 0; }, 20000)) << output;
    ASSERT_TRUE(listening.AcceptConnection(20000));
    viewer::TestViewer::Options options;
    ASSERT_TRUE(listening.Handshake(options)) << listening.Error() << quirn.Log();
    EXPECT_EQ(listening.Result().width, 640);
    EXPECT_EQ(listening.Result().height, 480);
    EXPECT_EQ(quirn.RunSignal({"-kill"}, &output), 0);
    EXPECT_EQ(quirn.WaitExit(20000), 0);
}

TEST_F(Lifecycle, TerminationSignalGoesThroughOrderlyShutdown) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    ASSERT_TRUE(quirn.WaitForLog("quirn : server created ok\n", 20000)) << quirn.Output();
    EXPECT_EQ(quirn.Stop(20000), 0);
    EXPECT_NE(quirn.Log().find("quirn : shutting down server\n"), std::string::npos);
}

TEST_F(Lifecycle, CrashedCopyLeavesNothingThatBlocksTheNextStart) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    ASSERT_TRUE(quirn.WaitForLog("quirn : server created ok\n", 20000)) << quirn.Output();
    quirn.Kill();
    std::string output;
    EXPECT_NE(quirn.RunSignal({"-kill"}, &output), 0);
    ASSERT_TRUE(quirn.Start());
    ASSERT_TRUE(WaitFor([&] { return quirn.RunSignal({"-kill"}, &output) == 0; }, 20000)) << quirn.Output();
    EXPECT_EQ(quirn.WaitExit(20000), 0);
}

TEST_F(Lifecycle, MissingHookLibraryIsReportedAsFailure) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    std::string alone = quirn.Home() + "/alone";
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(QuirnBinDir() + "/quirn", alone + "/quirn");
    std::filesystem::copy_file(QuirnBinDir() + "/libquirnplatform.so", alone + "/libquirnplatform.so");
    std::string outputFile = quirn.Home() + "/alone.txt";
    int status = RunProgram({alone + "/quirn"}, quirn.Environment(), 20000, outputFile, quirn.Home());
    EXPECT_NE(status, 0);
    EXPECT_NE(ReadWholeFile(outputFile).find("Error loading QUIRNHK.DLL"), std::string::npos);
}

TEST_F(Lifecycle, NoDisplayMeansExitStatusOne) {
    QuirnProcess quirn(":4097");
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    EXPECT_EQ(quirn.WaitExit(20000), 1);
}

}  // namespace

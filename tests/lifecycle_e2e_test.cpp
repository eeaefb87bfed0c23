// The program's life as a user sees it: start, single instance, signal mode,
// orderly shutdown on -kill and on signals, and recovery after a crash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/support/quirnprocess.h"
#include "tests/viewer/testviewer.h"
#include "tests/support/xvfb.h"

namespace {

// A profile that lets quirn serve without asking for a password, on a port
// the system chooses so parallel tests do not meet.
std::string QuietProfile() {
    // HTTPConnect=0 leaves the browser listener out, so no second port 100 below the chosen one
    // has to be free.
    return "[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0"
           "\nHTTPConnect=0\nLogLevel=9\n";
}

// Gives each test an X server of its own. The QuirnProcess objects are locals of the test bodies
// and are gone before the fixture, so a server does not lose its screen while it is still being
// stopped.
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
    // Same home: same instance mark. Started as from the menu, with nobody
    // reading its standard error, it also shows the box and ends once the
    // box is closed.
    std::vector<std::string> environment = quirn.Environment();
    const pid_t secondCopy =
        SpawnProgram({QuirnBinDir() + "/quirn"}, environment, quirn.Home() + "/second.txt", quirn.Home());
    ASSERT_GT(secondCopy, 0);
    EXPECT_TRUE(CloseBox(m_x.Name(), secondCopy, "QUIRN", quirn.Home() + "/xdotool.txt"));
    int status = WaitProgram(secondCopy, 20000);
    if (status == -1) StopProgram(secondCopy);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "the second copy did not end after its box";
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
    // The roles are turned round here: the viewer listens and quirn dials out. The viewer has to
    // listen before the command is sent, or the connection would be refused.
    viewer::TestViewer listening;
    // Listening viewers wait on the fixed port 5500 (display 0).
    if (!listening.Listen(5500)) GTEST_SKIP() << "port 5500 is taken on this machine";
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    std::string output;
    // Repeated until the new copy can be contacted. It stops at the first success, and the
    // connection can wait in the listening socket's queue until AcceptConnection takes it.
    ASSERT_TRUE(WaitFor([&] { return quirn.RunSignal({"-connect", "127.0.0.1"}, &output) == 0; }, 20000)) << output;
    ASSERT_TRUE(listening.AcceptConnection(20000));
    viewer::TestViewer::Options options;
    // After the reversed connection the handshake runs as usual. The size it reports must be that
    // of the fixture's 640x480 screen.
    ASSERT_TRUE(listening.Handshake(options)) << listening.Error() << quirn.Log();
    EXPECT_EQ(listening.Result().width, 640);
    EXPECT_EQ(listening.Result().height, 480);
    EXPECT_EQ(quirn.RunSignal({"-kill"}, &output), 0);
    EXPECT_EQ(quirn.WaitExit(20000), 0);
}

// "host::port" names the port itself; where nothing listens the command
// says so and fails, so a script can tell.
TEST_F(Lifecycle, ConnectCommandTakesAPortAndReportsWhenNobodyListens) {
    // Bound but not listening: a connection there is refused at once.
    const int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(closed, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string deadPort = std::to_string(ntohs(address.sin_port));

    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    std::string output;
    ASSERT_TRUE(WaitFor([&] { return quirn.RunSignal({"-about"}, &output) == 0; }, 20000)) << output;

    EXPECT_NE(quirn.RunSignal({"-connect", "127.0.0.1::" + deadPort}, &output), 0);
    EXPECT_NE(output.find("Failed to connect to a listening viewer at 127.0.0.1 port " + deadPort), std::string::npos)
        << output;
    close(closed);

    viewer::TestViewer listening;
    ASSERT_TRUE(listening.Listen(0));
    const std::string port = std::to_string(listening.ListenPort());
    EXPECT_EQ(quirn.RunSignal({"-connect", "127.0.0.1::" + port}, &output), 0) << output;
    ASSERT_TRUE(listening.AcceptConnection(20000));
    viewer::TestViewer::Options options;
    ASSERT_TRUE(listening.Handshake(options)) << listening.Error() << quirn.Log();
    EXPECT_EQ(listening.Result().width, 640);

    EXPECT_NE(quirn.RunSignal({"-connect", "127.0.0.1:x"}, &output), 0);
    EXPECT_NE(output.find("Unable to process specified hostname and display/port"), std::string::npos) << output;
    EXPECT_EQ(quirn.RunSignal({"-kill"}, &output), 0);
    EXPECT_EQ(quirn.WaitExit(20000), 0);
}

// Hang-up ends the program like a termination request. The log and its
// backup name peers, so only the owner may read them.
TEST_F(Lifecycle, TerminationSignalGoesThroughOrderlyShutdown) {
    // Each signal gets a fresh QuirnProcess, and each one is sent twice: to the first run and to
    // the run that creates the backup.
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        QuirnProcess quirn(m_x.Name());
        quirn.WriteProfile(QuietProfile());
        ASSERT_TRUE(quirn.Start());
        ASSERT_TRUE(quirn.WaitForLog("quirn : server created ok\n", 20000)) << quirn.Output();
        // Exit status 0 shows that the program ended by itself; a process killed by the signal's
        // default action would not report it.
        EXPECT_EQ(quirn.Stop(20000, signal), 0);
        EXPECT_NE(quirn.Log().find("quirn : shutting down server\n"), std::string::npos);
        ASSERT_TRUE(quirn.Start());  // the second start moves the first log to the backup
        // The old log already contains the "server created ok" line. Waiting for that line at once
        // could match the first run, so the test first waits for the backup to appear, for up to
        // 2000 * 10 ms = 20 seconds.
        const std::string backup = quirn.LogPath() + ".bak";
        for (int wait = 0; wait < 2000 && !std::filesystem::exists(backup); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(quirn.WaitForLog("quirn : server created ok\n", 20000)) << quirn.Output();
        EXPECT_EQ(quirn.Stop(20000, signal), 0);
        for (const std::string& path : {quirn.LogPath(), quirn.LogPath() + ".bak"}) {
            // Both files are checked, since the backup must be as private as the log: read and
            // write for the owner, nothing for group or others.
            struct stat status {};
            ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
            EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
        }
    }
}

TEST_F(Lifecycle, CrashedCopyLeavesNothingThatBlocksTheNextStart) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    ASSERT_TRUE(quirn.WaitForLog("quirn : server created ok\n", 20000)) << quirn.Output();
    // Ends the server without its orderly shutdown, so whatever it published stays as it was at
    // that moment.
    quirn.Kill();
    std::string output;
    // The leftovers of the dead copy must not count as an instance that can be contacted.
    EXPECT_NE(quirn.RunSignal({"-kill"}, &output), 0);
    ASSERT_TRUE(quirn.Start());
    // The restarted copy may not have published its mark yet, so the command is repeated until it
    // gets through.
    ASSERT_TRUE(WaitFor([&] { return quirn.RunSignal({"-kill"}, &output) == 0; }, 20000)) << quirn.Output();
    EXPECT_EQ(quirn.WaitExit(20000), 0);
}

TEST_F(Lifecycle, MissingHookLibraryIsReportedAsFailure) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    std::string alone = quirn.Home() + "/alone";
    // A directory with the program and its platform library but without libquirnhk.so. Copying the
    // platform library keeps the failure down to the one file under test.
    std::filesystem::create_directories(alone);
    std::filesystem::copy_file(QuirnBinDir() + "/quirn", alone + "/quirn");
    std::filesystem::copy_file(QuirnBinDir() + "/libquirnplatform.so", alone + "/libquirnplatform.so");
    std::string outputFile = quirn.Home() + "/alone.txt";
    // RunProgram waits for the end, as this copy is expected to give up by itself.
    int status = RunProgram({alone + "/quirn"}, quirn.Environment(), 20000, outputFile, quirn.Home());
    EXPECT_NE(status, 0);
    EXPECT_NE(ReadWholeFile(outputFile).find("Error loading QUIRNHK.DLL"), std::string::npos);
}

// Without the widget module the server still serves; what needs a window
// says it is not available, and the log says why.
TEST_F(Lifecycle, MissingWidgetModuleLeavesTheServerRunning) {
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(QuietProfile());
    const std::string alone = quirn.Home() + "/alone";
    std::filesystem::create_directories(alone);
    // The hook library is copied this time, so that start-up gets past it and only the widget
    // module is absent.
    for (const char* file : {"quirn", "libquirnplatform.so", "libquirnhk.so"})
        std::filesystem::copy_file(QuirnBinDir() + "/" + file, alone + "/" + file);
    const std::string outputFile = quirn.Home() + "/alone.txt";
    // The copy must run from its own directory, so it is spawned by hand and later collected by
    // its pid. It uses quirn's environment, so WaitForLog and RunSignal still reach it.
    const pid_t pid = SpawnProgram({alone + "/quirn"}, quirn.Environment(), outputFile, quirn.Home());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(quirn.WaitForLog("zebsockconnect : started socket connection thread", 20000)) << quirn.Log();
    // The signal copy succeeds because the command was delivered; that the box cannot be shown is
    // said by the server, in its own output.
    EXPECT_TRUE(WaitFor([&] { return quirn.RunSignal({"-about"}) == 0; }, 10000));
    EXPECT_TRUE(WaitFor([&] {
        return ReadWholeFile(outputFile).find("The About box needs a display and is not available here.") !=
               std::string::npos;
    }, 10000)) << ReadWholeFile(outputFile);
    EXPECT_NE(quirn.Log().find("zebmainloop : cannot load the user interface: "), std::string::npos) << quirn.Log();
    // The server must still take commands after the refused box and end with status 0.
    EXPECT_EQ(quirn.RunSignal({"-kill"}), 0);
    EXPECT_EQ(WaitProgram(pid, 20000), 0);
}

// Another program listens on the set port: quirn says so and ends with an
// error instead of running on where nobody can reach it.
TEST_F(Lifecycle, BusyPortWithoutAutomaticChoiceEndsWithItsMessage) {
    // Holds a port for the whole run of quirn. The zeroed address asks for port 0, so the system
    // picks a free one, and getsockname tells which. INADDR_ANY occupies it on all local
    // addresses.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    QuirnProcess quirn(m_x.Name());
    // AutoPortSelect=0 forbids moving to another port. The message about the busy port must reach
    // the log even at LogLevel=0.
    quirn.WriteProfile("[QX_QUIRND]\nAuthRequired=0\nAutoPortSelect=0\nPortNumber=" + std::to_string(port) +
                       "\nHTTPConnect=0\nLogLevel=0\n");
    const std::string outputFile = quirn.Home() + "/busy.txt";
    const int status = RunProgram({QuirnBinDir() + "/quirn"}, quirn.Environment(), 20000, outputFile, quirn.Home());
    // Closed only after quirn has ended; closing it earlier could free the port in time for quirn
    // to take it.
    close(holder);
    EXPECT_NE(status, 0);
    const std::string message = "Port " + std::to_string(port) + " is in use by another program.";
    EXPECT_NE(ReadWholeFile(outputFile).find(message), std::string::npos) << ReadWholeFile(outputFile);
    const std::string line = "zebserver : port " + std::to_string(port) + " is in use - connections cannot be accepted\n";
    EXPECT_NE(quirn.Log().find(line), std::string::npos) << quirn.Log();
}

TEST_F(Lifecycle, NoDisplayMeansExitStatusOne) {
    // No X server is expected at this display number. Start only has to launch the process; the
    // failure shows in its exit status.
    QuirnProcess quirn(":4097");
    quirn.WriteProfile(QuietProfile());
    ASSERT_TRUE(quirn.Start());
    EXPECT_EQ(quirn.WaitExit(20000), 1);
}

}  // namespace

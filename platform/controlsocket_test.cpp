/*
 * Exercises the instance mark, the runtime folder check and the control socket together, each test
 * in a temporary runtime folder of its own. The socket tests run a real window, queue and server
 * on a helper thread, send commands through the socket, then look into that thread's queue to see
 * what was posted. The last test forks a client under another user id and reads its verdict from
 * the exit status.
 */
#include "platform/controlsocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/instance.h"

using namespace pm;

namespace {

MRESULT Ignore(HWND, ULONG, MPARAM, MPARAM) { return 0; }

// Runs the body on a thread of its own with a queue, a window and a control
// server for that window, as the running copy has them.
template <typename Body>
void WithControlServer(Body body) {
    // Queues belong to threads, so a fresh thread gives each test an empty one. The server stops
    // before the queue goes; a body that has already stopped it does no harm, as a second Stop
    // returns at once.
    std::thread([&] {
        WinCreateMsgQueue();
        WinRegisterClass("Test.Control", Ignore, 0);
        HWND window = WinCreateWindow("Test.Control");
        ControlServer server;
        ASSERT_TRUE(server.Start(window));
        body(window, server);
        server.Stop();
        WinDestroyMsgQueue(WinQueryQueue());
    }).join();
}

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quirn-control-XXXXXX";
        m_dir = mkdtemp(pattern);
        // RuntimeDir now yields m_dir + "/quirn", which keeps the tests apart from a copy running
        // on the same desktop.
        setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
};

TEST_F(ControlTest, InstanceMarkIsExclusiveAndVanishesWithItsHolder) {
    HWND window = 0;
    // Nothing has created the file yet, and reading does not create it.
    EXPECT_FALSE(ReadInstanceHandle(window));
    {
        InstanceLock first;
        ASSERT_EQ(first.Acquire(), InstanceLock::Created);
        ASSERT_TRUE(ReadInstanceHandle(window));
        EXPECT_EQ(window, 0u);
        first.Publish(0x80000007);
        ASSERT_TRUE(ReadInstanceHandle(window));
        EXPECT_EQ(window, 0x80000007u);
        // flock ties the lock to each separate open of the file, so a second lock conflicts even
        // within one process.
        InstanceLock second;
        EXPECT_EQ(second.Acquire(), InstanceLock::AlreadyExists);
    }
    // The file stays behind, as after a crash, but nobody holds it.
    EXPECT_FALSE(ReadInstanceHandle(window));
    InstanceLock again;
    EXPECT_EQ(again.Acquire(), InstanceLock::Created);
}

TEST_F(ControlTest, RuntimeFolderOpenToOthersIsRefused) {
    std::filesystem::create_directories(m_dir + "/quirn");
    // Set explicitly because the umask may have removed the group and other bits at creation.
    chmod((m_dir + "/quirn").c_str(), 0777);
    EXPECT_EQ(RuntimeDir(), "");
    InstanceLock lock;
    EXPECT_EQ(lock.Acquire(), InstanceLock::Failed);
}

TEST_F(ControlTest, CommandsArePostedToTheWindowOnlyAsWmCommand) {
    WithControlServer([](HWND window, ControlServer& server) {
        EXPECT_TRUE(ControlPost(window, WM_COMMAND, 6, 0));
        EXPECT_FALSE(ControlPost(window, WM_QUIT, 0, 0));
        EXPECT_FALSE(ControlPost(window + 1, WM_COMMAND, 6, 0));
        QMSG message;
        // No waiting is needed: the server answers after posting, so a true ControlPost means the
        // message is already queued.
        ASSERT_TRUE(WinPeekMsg(message, true));
        EXPECT_EQ(message.msg, WM_COMMAND);
        EXPECT_EQ(message.mp1, 6u);
        // An empty queue shows that neither refused command was posted.
        EXPECT_FALSE(WinPeekMsg(message, true));
        server.Stop();
        EXPECT_FALSE(ControlPost(window, WM_COMMAND, 6, 0));
    });
}

TEST_F(ControlTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    WithControlServer([&](HWND window, ControlServer&) {
        // Let the other user reach the socket at all, so the refusal shown is
        // the server's own peer check and not the folder's permissions.
        std::string path = ControlSocketPath();
        chmod(m_dir.c_str(), 0755);
        chmod((m_dir + "/quirn").c_str(), 0755);
        chmod(path.c_str(), 0777);
        int status = 0;
        pid_t child = fork();
        if (child == 0) {
            // The group changes first; after setuid the process would no longer have the right to
            // change it.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
            // Same layout as the server's ControlRecord: window, msg, mp1, mp2.
            uint32_t record[4] = {window, WM_COMMAND, 6, 0};
            // A server that already closed the connection has refused it.
            if (send(fd, record, sizeof record, MSG_NOSIGNAL) != sizeof record)
                _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
            char answer = 0;
            ssize_t got = recv(fd, &answer, 1, 0);
            // The child leaves through _exit so that it does not run the parent's test clean-up. A
            // closed connection without an answer also counts as refused.
            _exit(got == 1 && answer == 1 ? 1 : 0);
        }
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "the other user's client died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user's command was accepted; 3-5: test set-up failed";
        QMSG message;
        EXPECT_FALSE(WinPeekMsg(message, true));
    });
}

}  // namespace

// The quirnpasswd tool, run as a program with its standard input piped.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/profilewriter.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
#include "tests/viewer/viewerdes.h"

namespace {

// Runs quirnpasswd with the input on a pipe; its exit status, or -1.
int RunQuirnPasswd(const std::string& configHome, const std::string& input) {
    // The parent writes into pipeEnds[1] and the child reads pipeEnds[0]; -1 stands for a run that
    // gave no exit status at all, so it cannot match the 0 or 1 the tests expect.
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    std::string program = QuirnBinDir() + "/quirnpasswd";
    pid_t child = fork();
    if (child == 0) {
        // The child must drop its own copy of the write end, or its standard input would never
        // reach end of file.
        dup2(pipeEnds[0], STDIN_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        // Set after the fork, so the test program's own environment stays as it was.
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        execl(program.c_str(), "quirnpasswd", static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves without running the exit handlers copied
        // from the test program.
        _exit(127);
    }
    close(pipeEnds[0]);
    if (!input.empty()) (void)!write(pipeEnds[1], input.data(), input.size());
    // Closing the last write end is what ends the input. It has to come before waitpid, or a tool
    // still reading would keep both sides waiting.
    close(pipeEnds[1]);
    int status = 0;
    // A failed fork is ruled out first, because waitpid(-1) would wait for any child.
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Password(const std::string& profilePath) {
    std::string value;
    // The parentheses keep this text from ever equalling a hex string, and it reads well in a
    // failure message.
    return ReadProfileValue(profilePath, "Password", &value) ? value : "(missing)";
}

TEST(QuirnPasswdTest, StoresTheObfuscatedFormFromStandardInput) {
    TempConfigHome home;
    TestProfile profile;
    profile.Set("AuthRequired", 1).Set("PortNumber", 5901);
    ASSERT_TRUE(home.Write(profile));

    struct Case {
        const char* input;
        const char* stored;  // as the profile must hold it
    };
    // All cases run against the same profile, so each password replaces the one before. "no line
    // end" is cut after eight characters, which leaves the space after "line" in place.
    const Case cases[] = {
        {"secret\n", "secret"},
        {"windows\r\n", "windows"},
        {"123456789\n", "12345678"},  // only the first eight count
        {"no line end", "no line "},
    };
    for (const Case& item : cases) {
        ASSERT_EQ(RunQuirnPasswd(home.Path(), item.input), 0) << item.input;
        EXPECT_EQ(Password(home.ProfilePath()), ObfuscatedHex(item.stored)) << item.input;
    }
    // A setting the tool has no business with must survive the four rewrites.
    std::string port;
    ASSERT_TRUE(ReadProfileValue(home.ProfilePath(), "PortNumber", &port));
    EXPECT_EQ(port, "5901");
    struct stat status{};
    ASSERT_EQ(stat(home.ProfilePath().c_str(), &status), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(QuirnPasswdTest, RefusesEmptyInputAndLockedSettings) {
    TempConfigHome home;
    EXPECT_EQ(RunQuirnPasswd(home.Path(), ""), 1);
    EXPECT_EQ(RunQuirnPasswd(home.Path(), "\n"), 1);
    // No profile was written before these two runs, so neither refusal may leave a password
    // behind.
    EXPECT_EQ(Password(home.ProfilePath()), "(missing)");

    TestProfile locked;
    locked.Set("AllowProperties", 0).SetPassword("old");
    ASSERT_TRUE(home.Write(locked));
    EXPECT_EQ(RunQuirnPasswd(home.Path(), "new\n"), 1);
    EXPECT_EQ(Password(home.ProfilePath()), ObfuscatedHex("old"));
}

TEST(QuirnPasswdTest, UsesTheConfiguredObfuscationKey) {
    TempConfigHome home;
    const uint8_t key[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    TestProfile profile;
    profile.SetData("PasswordKey", key, sizeof key);
    ASSERT_TRUE(home.Write(profile));
    ASSERT_EQ(RunQuirnPasswd(home.Path(), "secret\n"), 0);
    EXPECT_EQ(Password(home.ProfilePath()), ObfuscatedHex("secret", key));
    // Shows that the key really changes the stored form; without this, the check above would also
    // pass if both sides ignored the key.
    EXPECT_NE(Password(home.ProfilePath()), ObfuscatedHex("secret"));
}

}  // namespace

namespace {

// Starts the copy and waits until it listens; its port, 0 when it does not.
int StartListening(QuirnProcess& quirn) {
    if (!quirn.Start()) return 0;
    // The port is asked for only after this log line. A failure is recorded here and 0 returned,
    // which callers must check.
    if (!quirn.WaitForLog("zebsockconnect : started socket connection thread", 20000)) {
        ADD_FAILURE() << quirn.Output();
        return 0;
    }
    return quirn.ListeningPort();
}

// The whole chain a headless set-up uses: the tool stores the password, the
// server reads it at start-up and a viewer must prove it.
TEST(QuirnPasswdTest, ServerStartedAfterwardsAsksViewersForThatPassword) {
    // Declared before the server, so the display is destroyed after it.
    XvfbServer x;
    ASSERT_TRUE(x.Start(320, 200, 24));
    QuirnProcess quirn(x.Name());
    quirn.WriteProfile("[QX_QUIRND]\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0\nHTTPConnect=0\n");
    ASSERT_EQ(RunQuirnPasswd(quirn.Home() + "/config", "secret\n"), 0);
    const int port = StartListening(quirn);
    ASSERT_NE(port, 0);

    struct Case {
        const char* password;
        int32_t authResult;
    };
    // In the RFB protocol security type 2 is VNC authentication, and result 0 means accepted, 1
    // failed. The wrong password goes first, so the right one must still work after a refusal.
    for (const Case& item : {Case{"wrong", 1}, Case{"secret", 0}}) {
        viewer::TestViewer client;
        ASSERT_TRUE(client.Connect("127.0.0.1", port)) << client.Error();
        viewer::TestViewer::Options options;
        options.password = item.password;
        // The return value is left alone, since the wrong password is meant to fail; the recorded
        // results are checked instead.
        client.Handshake(options);
        EXPECT_EQ(client.Result().securityType, 2) << item.password;
        EXPECT_EQ(client.Result().authResult, item.authResult) << item.password;
        EXPECT_EQ(client.Result().serverInitReceived, item.authResult == 0) << item.password;
    }
    EXPECT_EQ(quirn.Stop(20000), 0);
}

// A running copy takes up a newly stored password at once: the old one is
// refused from then on and the new one accepted.
TEST(QuirnPasswdTest, RunningCopyTakesUpTheNewPassword) {
    XvfbServer x;
    ASSERT_TRUE(x.Start(320, 200, 24));
    QuirnProcess quirn(x.Name());
    quirn.WriteProfile("[QX_QUIRND]\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0\nHTTPConnect=0\n");
    ASSERT_EQ(RunQuirnPasswd(quirn.Home() + "/config", "oldpw\n"), 0);
    const std::string tool = QuirnBinDir() + "/quirnpasswd";
    const std::string output = quirn.Home() + "/quirnpasswd.txt";
    // The argument after the script becomes $0 in the shell, so the tool's path needs no quoting
    // inside the script.
    const std::vector<std::string> storeNew{"/bin/sh", "-c", "echo newpw | \"$0\"", tool};

    // With no server running yet, the tool still stores the password and succeeds, but says that
    // it reached nobody.
    EXPECT_EQ(RunProgram(storeNew, quirn.Environment(), 20000, output), 0);
    EXPECT_NE(ReadWholeFile(output).find("no running QUIRN was reached"), std::string::npos) << ReadWholeFile(output);
    // The run above stored "newpw", so the old password is put back before the server starts.
    ASSERT_EQ(RunQuirnPasswd(quirn.Home() + "/config", "oldpw\n"), 0);

    const int port = StartListening(quirn);
    ASSERT_NE(port, 0);
    // Each call opens a fresh connection. EXPECT is used because ASSERT cannot return from a
    // lambda that yields a value.
    auto authResult = [&](const char* password) {
        viewer::TestViewer client;
        EXPECT_TRUE(client.Connect("127.0.0.1", port)) << client.Error();
        viewer::TestViewer::Options options;
        options.password = password;
        client.Handshake(options);
        return client.Result().authResult;
    };
    EXPECT_EQ(authResult("oldpw"), 0);

    // The control socket opens with the tray window, a moment after the listener.
    ASSERT_TRUE(WaitFor([&] { return RunProgram(storeNew, quirn.Environment(), 20000, output) == 0 &&
                                     ReadWholeFile(output).find("now asks viewers for the new password") !=
                                         std::string::npos; },
                        20000))
        << ReadWholeFile(output);
    // By now the tool has reported reaching the running copy, so both answers must hold without a
    // restart.
    EXPECT_EQ(authResult("oldpw"), 1);
    EXPECT_EQ(authResult("newpw"), 0);
    EXPECT_EQ(quirn.Stop(20000), 0);
}

}  // namespace

// Starts a private X.Org server on the dummy video driver for a test and
// stops it again. Unlike Xvfb, its screen can change size through RandR, as
// a monitor's does when the user picks another mode. It reads no input
// devices and leaves the console alone, so it runs as root with no display,
// as in CI.
//
//   if (!XorgDummyServer::Missing().empty()) GTEST_SKIP() << XorgDummyServer::Missing();
//   XorgDummyServer x;
//   ASSERT_TRUE(x.Start()) << x.Log();      // 1024 x 768, depth 24
//   ASSERT_TRUE(x.SetMode(800, 600));        // any of 1024x768, 800x600, 640x480
#pragma once

#include <sys/types.h>

#include <string>

class XorgDummyServer {
public:
    XorgDummyServer();
    ~XorgDummyServer();
    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    // What this machine lacks to run one (the X.Org server, its dummy
    // driver, xrandr); empty when nothing.
    static std::string Missing();

    // Starts the server with a 1024 x 768 screen of depth 24 on a free
    // display; waits (bounded) until it accepts connections.
    bool Start();
    void Stop();
    bool Running() const { return m_pid > 0; }
    const std::string& Name() const { return m_name; }  // ":N"
    // Switches the screen to another of its modes with xrandr; true when
    // xrandr reports success.
    bool SetMode(int width, int height);
    // What the server and xrandr reported on their error output, for
    // failure messages (the full log is xorg.log in the server's folder).
    std::string Log() const;

private:
    bool StartOnce();
    void WriteConfig() const;

    std::string m_folder;
    pid_t m_pid = -1;
    std::string m_name;
};

// Runs the quirn program under test in a private home: its own profile
// folder, runtime folder (instance file, control socket), state folder
// (quirn.log) and working folder, sharing the X display the test started.
//
//   QuirnProcess quirn(xvfb.Name());
//   quirn.WriteProfile("[QX_QUIRND]\nAuthRequired=0\n");
//   ASSERT_TRUE(quirn.Start());
//   ASSERT_TRUE(quirn.WaitForLog("quirn : server created ok", 10000));
#pragma once

#include <sys/types.h>

#include <csignal>

#include <string>
#include <vector>

class QuirnProcess {
public:
    explicit QuirnProcess(const std::string& display);
    ~QuirnProcess();
    QuirnProcess(const QuirnProcess&) = delete;
    QuirnProcess& operator=(const QuirnProcess&) = delete;

    const std::string& Home() const { return m_home; }
    std::string ProfilePath() const;           // the INI file quirn reads
    void WriteProfile(const std::string& text);

    // Runs the server copy through this command, which then runs quirn (say,
    // prlimit to give it fewer descriptors than the test has).
    void SetLauncher(const std::vector<std::string>& launcher) { m_launcher = launcher; }
    // Starts server mode (no arguments) in the background.
    bool Start(const std::vector<std::string>& extraEnvironment = {});
    // Runs a signal-mode copy with the arguments to its end; its exit status.
    int RunSignal(const std::vector<std::string>& arguments, std::string* output = nullptr);
    // Sends the signal (SIGTERM by default) and waits; the exit status, -1
    // on time-out.
    int Stop(int timeoutMs = 10000, int signal = SIGTERM);
    void Kill();  // SIGKILL, as a crash would end it
    bool Running();
    pid_t Pid() const { return m_pid; }
    int WaitExit(int timeoutMs);

    std::string Log() const;                   // quirn.log of the server copy
    std::string LogPath() const { return m_home + "/state/quirn/quirn.log"; }
    std::string Output() const;                // its standard output and error
    bool WaitForLog(const std::string& text, int timeoutMs) const;
    // The TCP port the server copy listens on, read from the system's socket
    // table (so a profile can say PortNumber=0 and let the system choose);
    // the lowest when it listens on several, 0 when none within the time.
    int ListeningPort(int timeoutMs = 10000) const;
    std::vector<std::string> Environment() const;

private:
    std::string m_display;
    std::string m_home;
    pid_t m_pid = -1;
    std::vector<std::string> m_launcher;
};

// The folder of the built programs (quirn, libquirnhk.so, tools).
std::string QuirnBinDir();

// Waits (bounded) for a visible window of exactly that title shown by the
// process on the display and answers it with Return, as a user closing a
// message box would. False when no such window appeared.
bool CloseBox(const std::string& display, pid_t owner, const std::string& title, const std::string& scratchFile);

// Starts a private Xvfb for a test and stops it again. Tests never use the
// caller's $DISPLAY: each fixture owns its X server.
//
//   XvfbServer x;
//   ASSERT_TRUE(x.Start(1024, 768, 24));
//   setenv("DISPLAY", x.Name().c_str(), 1);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts Xvfb with one screen of the given size and depth, plus any extra
    // arguments; waits (bounded) until it accepts connections.
    bool Start(int width = 1024, int height = 768, int depth = 24,
               const std::vector<std::string>& extraArguments = {});
    void Stop();
    // Kills the server abruptly (SIGKILL), as a crashing X server would go.
    void Kill();
    bool Running() const { return m_pid > 0; }
    const std::string& Name() const { return m_name; }  // ":N"

private:
    bool StartOnce(int width, int height, int depth, const std::vector<std::string>& extraArguments);

    pid_t m_pid = -1;
    std::string m_name;
};

// Starts an X server (the program and its arguments; -displayfd is added)
// and waits at most timeoutMs until it accepts connections. Its pid and
// ":N" name; -1 when it did not come up, e.g. because a server started at
// the same time took the same free display number. Its output goes to the
// file, or nowhere.
pid_t SpawnXServer(const std::vector<std::string>& arguments, int timeoutMs, std::string* name,
                   const std::string& outputFile = "");
// Ends a program with SIGTERM, or SIGKILL when it does not end within 5 s.
void StopProgram(pid_t pid);
// Starts a program with arguments and an environment addition; returns its pid.
pid_t SpawnProgram(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment = {},
                   const std::string& outputFile = "", const std::string& workingDir = "");
// Waits at most timeoutMs for the process to end; its exit status, or -1 on time-out.
int WaitProgram(pid_t pid, int timeoutMs);
// Runs a program to its end (bounded) and returns its exit status (-1 on time-out).
int RunProgram(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment = {}, int timeoutMs = 20000,
               const std::string& outputFile = "", const std::string& workingDir = "");
// Polls the condition every 10 ms until it holds or timeoutMs passes.
template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs);
// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// The access bits (e.g. 0600) of every System V shared segment the process
// created, from the kernel's table; the removal-pending bit is left out.
std::vector<int> SharedSegmentModes(pid_t creator);

#include <chrono>
#include <thread>

template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

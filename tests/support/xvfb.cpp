#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The pointers borrow the strings' own storage, so texts must outlive the result and stay
// unchanged; execvp needs the closing null.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Reads the display number Xvfb writes to -displayfd once it is ready.
std::string ReadDisplayNumber(int fd, int timeoutMs) {
    std::string number;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd ready{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop recheck the deadline while Xvfb is silent.
        if (poll(&ready, 1, 100) <= 0) continue;
        char c;
        ssize_t got = read(fd, &c, 1);
        // End of file before the newline means the writer has gone, so digits read so far are
        // dropped and the result is empty.
        if (got <= 0) break;
        if (c == '\n') return number;
        number += c;
    }
    return "";
}

}  // namespace

XvfbServer::~XvfbServer() {
    Stop();
}

bool XvfbServer::Start(int width, int height, int depth, const std::vector<std::string>& extraArguments) {
    // Servers started side by side by parallel tests can race for the same
    // free display number; the loser exits without reporting one, so try again.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (StartOnce(width, height, depth, extraArguments)) return true;
    return false;
}

bool XvfbServer::StartOnce(int width, int height, int depth, const std::vector<std::string>& extraArguments) {
    std::ostringstream screen;
    screen << width << "x" << height << "x" << depth;
    std::vector<std::string> arguments{"Xvfb", "-screen", "0", screen.str(), "-nolisten", "tcp", "-noreset"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    m_pid = SpawnXServer(arguments, 15000, &m_name);
    return m_pid > 0;
}

void XvfbServer::Stop() {
    if (m_pid <= 0) return;
    StopProgram(m_pid);
    m_pid = -1;
}

void XvfbServer::Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    WaitProgram(m_pid, 5000);
    m_pid = -1;
}

pid_t SpawnXServer(const std::vector<std::string>& arguments, int timeoutMs, std::string* name,
                   const std::string& outputFile) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> withFd = arguments;
    withFd.insert(withFd.end(), {"-displayfd", "3"});
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 3);
        int output = outputFile.empty() ? open("/dev/null", O_WRONLY)
                                        : open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, 1);
        dup2(output, 2);
        std::vector<char*> argv = CStrings(withFd);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    std::string number = ReadDisplayNumber(pipeFds[0], timeoutMs);
    close(pipeFds[0]);
    if (number.empty()) {
        StopProgram(pid);
        return -1;
    }
    // A server that lost the race after reporting its number is gone at once.
    usleep(20000);
    if (WaitProgram(pid, 0) != -1) return -1;
    *name = ":" + number;
    return pid;
}

void StopProgram(pid_t pid) {
    kill(pid, SIGTERM);
    if (WaitProgram(pid, 5000) == -1) {
        kill(pid, SIGKILL);
        WaitProgram(pid, 5000);
    }
}

// Returns -1 if fork fails. Later failures show up as the child's exit status: 126 for the working
// directory, 127 for exec.
pid_t SpawnProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& outputFile, const std::string& workingDir) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
    // putenv keeps the pointer it is given, hence the copy; each setting has the form NAME=value.
    for (const std::string& setting : environment) putenv(strdup(setting.c_str()));
    if (!outputFile.empty()) {
        int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
    }
    std::vector<char*> argv = CStrings(arguments);
    execvp(argv[0], argv.data());
    _exit(127);
}

int WaitProgram(pid_t pid, int timeoutMs) {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!ended) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by signal maps above 128, as in a shell: SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

int RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               int timeoutMs, const std::string& outputFile, const std::string& workingDir) {
    pid_t pid = SpawnProgram(arguments, environment, outputFile, workingDir);
    if (pid < 0) return -1;
    int status = WaitProgram(pid, timeoutMs);
    if (status == -1) {
        // The second wait reaps the killed child; its status is ignored, so the caller still gets
        // -1.
        kill(pid, SIGKILL);
        WaitProgram(pid, 5000);
    }
    return status;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<int> SharedSegmentModes(pid_t creator) {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    // Skips the table's heading line.
    std::getline(table, line);
    std::vector<int> modes;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string key, id, mode, size;
        long owner = 0;
        fields >> key >> id >> mode >> size >> owner;
        // The mode column is octal text: "1600" parses to 01600, and the mask leaves 0600.
        if (owner == creator) modes.push_back(std::stoi(mode, nullptr, 8) & 0777);
    }
    return modes;
}

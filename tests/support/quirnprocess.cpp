#include "tests/support/quirnprocess.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/tcptable.h"
#include "tests/support/xvfb.h"

std::string QuirnBinDir() {
    // quirn starts in a folder of its own, so a folder given relative to
    // where the benchmark or test was started must be made absolute first.
    const char* dir = getenv("QUIRN_BIN_DIR");
    return std::filesystem::absolute(dir ? dir : ".").string();
}

QuirnProcess::QuirnProcess(const std::string& display) : m_display(display) {
    char pattern[] = "/tmp/quirn-test-XXXXXX";
    m_home = mkdtemp(pattern) ? pattern : "/tmp";
    std::filesystem::create_directories(m_home + "/config/quirn");
    std::filesystem::create_directories(m_home + "/run");
    // The XDG base directory rules ask for a runtime folder that only its owner can enter.
    chmod((m_home + "/run").c_str(), 0700);
}

QuirnProcess::~QuirnProcess() {
    // The child has to end first, as it could still be writing into the folder removed below.
    if (Running()) Kill();
    std::error_code ignored;
    // When mkdtemp failed, the home is plain "/tmp", which lacks this prefix and so is not
    // deleted.
    if (m_home.rfind("/tmp/quirn-test-", 0) == 0) std::filesystem::remove_all(m_home, ignored);
}

std::string QuirnProcess::ProfilePath() const {
    return m_home + "/config/quirn/quirn.ini";
}

void QuirnProcess::WriteProfile(const std::string& text) {
    std::ofstream(ProfilePath()) << text;
    chmod(ProfilePath().c_str(), 0600);
}

// Start and RunSignal both build on this list, so a signal copy gets the same home, runtime folder
// and display as the server.
std::vector<std::string> QuirnProcess::Environment() const {
    std::vector<std::string> environment{"HOME=" + m_home, "XDG_CONFIG_HOME=" + m_home + "/config",
                                         "XDG_RUNTIME_DIR=" + m_home + "/run", "XDG_STATE_HOME=" + m_home + "/state",
                                         "DISPLAY=" + m_display};
    // A program built with ThreadSanitizer reports where the test run asks
    // (its suppressions, a log folder the run checks afterwards).
    if (const char* options = getenv("TSAN_OPTIONS")) environment.push_back(std::string("TSAN_OPTIONS=") + options);
    return environment;
}

bool QuirnProcess::Start(const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> environment = Environment();
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<std::string> command = m_launcher;
    command.push_back(QuirnBinDir() + "/quirn");
    m_pid = SpawnProgram(command, environment, m_home + "/output.txt", m_home);
    return m_pid > 0;
}

int QuirnProcess::RunSignal(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<std::string> command{QuirnBinDir() + "/quirn"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // A file of its own keeps this text apart from the server's output.txt. m_pid is not touched
    // either, so the server stays tracked.
    std::string outputFile = m_home + "/signal-output.txt";
    int status = RunProgram(command, Environment(), 20000, outputFile, m_home);
    if (output) *output = ReadWholeFile(outputFile);
    return status;
}

bool QuirnProcess::Running() {
    if (m_pid <= 0) return false;
    // The exit status is dropped here: once Running has seen the end, WaitExit can only return -1.
    if (WaitProgram(m_pid, 0) != -1) m_pid = -1;
    return m_pid > 0;
}

int QuirnProcess::WaitExit(int timeoutMs) {
    if (m_pid <= 0) return -1;
    int status = WaitProgram(m_pid, timeoutMs);
    // After a time-out the id is kept, so the caller can wait again or call Kill.
    if (status != -1) m_pid = -1;
    return status;
}

int QuirnProcess::Stop(int timeoutMs, int signal) {
    if (m_pid <= 0) return -1;
    kill(m_pid, signal);
    return WaitExit(timeoutMs);
}

void QuirnProcess::Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    WaitProgram(m_pid, 5000);
    m_pid = -1;
}

std::string QuirnProcess::Log() const {
    return ReadWholeFile(LogPath());
}

std::string QuirnProcess::Output() const {
    return ReadWholeFile(m_home + "/output.txt");
}

// Each check reads the whole log again, so a message written before the call counts too.
bool QuirnProcess::WaitForLog(const std::string& text, int timeoutMs) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
}

namespace {

// The inodes of the sockets a process holds open.
std::set<unsigned long> SocketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // A link reads like "socket:[12345]"; the number starts after eight characters, and stoul
        // stops at the bracket.
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(std::stoul(target.substr(8)));
    }
    return inodes;
}

// The lowest port in LISTEN state among the given sockets, or 0.
int ListeningPortOf(const std::set<unsigned long>& inodes) {
    int lowest = 0;
    testsupport::ForEachTcpSocket([&](const testsupport::TcpSocketRow& row) {
        if (row.state == "0A" && inodes.count(row.inode) && (lowest == 0 || row.localPort < lowest))
            lowest = row.localPort;
        return true;
    });
    return lowest;
}

}  // namespace

int QuirnProcess::ListeningPort(int timeoutMs) const {
    int port = 0;
    // The sockets are listed anew on each try, because the child may open its listening one only
    // later.
    WaitFor([&] { return (port = ListeningPortOf(SocketInodes(m_pid))) != 0; }, timeoutMs);
    return port;
}

bool CloseBox(const std::string& display, pid_t owner, const std::string& title, const std::string& scratchFile) {
    const std::vector<std::string> environment = {"DISPLAY=" + display};
    const std::vector<std::string> search = {"xdotool", "search", "--all",           "--onlyvisible",
                                             "--pid",   std::to_string(owner),      "--name",
                                             "^" + title + "$"};
    // A search fails when a window it looks at goes away meanwhile, as
    // short-lived windows do while a program starts: it is tried again.
    std::string window;
    const bool shown = WaitFor([&] {
        if (RunProgram(search, environment, 5000, scratchFile) != 0) return false;
        std::istringstream found(ReadWholeFile(scratchFile));
        return static_cast<bool>(found >> window);
    }, 30000);
    if (!shown) return false;
    // No window manager gives it the focus: the box is focused directly and
    // the key goes through the X test extension like a real one.
    return RunProgram({"xdotool", "windowfocus", "--sync", window, "key", "Return"}, environment, 10000,
                      scratchFile) == 0;
}

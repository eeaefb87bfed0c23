#include "tests/support/xorgdummy.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/xvfb.h"

namespace {

// Where Debian and other distributions install the X.Org server's drivers.
const char* const driverFolders[] = {"/usr/lib/xorg/modules/drivers", "/usr/lib64/xorg/modules/drivers",
                                     "/usr/local/lib/xorg/modules/drivers"};

bool OnPath(const std::string& program) {
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        if (access((folders.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool DummyDriverInstalled() {
    for (const char* folder : driverFolders)
        if (access((std::string(folder) + "/dummy_drv.so").c_str(), R_OK) == 0) return true;
    return false;
}

// The dummy card needs memory for the largest mode; the monitor's ranges
// are wide so that every listed mode is accepted. Input devices are not
// added: as root the server would otherwise take the machine's keyboard
// and mouse.
const char* const config = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "AutoAddGPU" "false"
    Option "DontVTSwitch" "true"
    Option "DontZap" "true"
EndSection
Section "Device"
    Identifier "card"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0 - 1000.0
    VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "card"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "1024x768" "800x600" "640x480"
    EndSubSection
EndSection
)";

}  // namespace

XorgDummyServer::XorgDummyServer() {
    char pattern[] = "/tmp/quirn-xorg-XXXXXX";
    m_folder = mkdtemp(pattern) ? pattern : "";
}

XorgDummyServer::~XorgDummyServer() {
    Stop();
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
}

std::string XorgDummyServer::Missing() {
    std::string missing;
    if (!OnPath("Xorg")) missing += "the X.Org server (Xorg, package xserver-xorg-core) is not installed; ";
    if (!DummyDriverInstalled())
        missing += "the X.Org dummy video driver (package xserver-xorg-video-dummy) is not installed; ";
    if (!OnPath("xrandr")) missing += "xrandr (package x11-xserver-utils) is not installed; ";
    return missing;
}

bool XorgDummyServer::Start() {
    if (m_folder.empty()) return false;
    WriteConfig();
    // Servers started side by side can race for the same free display
    // number; the loser exits, so try again.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (StartOnce()) return true;
    return false;
}

void XorgDummyServer::WriteConfig() const {
    std::ofstream(m_folder + "/xorg.conf") << config;
    // An empty snippet folder: the system's snippets configure input devices.
    std::filesystem::create_directories(m_folder + "/xorg.conf.d");
}

// -sharevts keeps the server off the console: it neither switches to nor
// takes over a virtual terminal (on machines without one it needs none).
bool XorgDummyServer::StartOnce() {
    const std::vector<std::string> arguments{
        "Xorg",     "-config",  m_folder + "/xorg.conf", "-configdir", m_folder + "/xorg.conf.d",
        "-logfile", m_folder + "/xorg.log",             "-noreset",   "-nolisten",
        "tcp",      "-novtswitch",                      "-sharevts"};
    // Loading the server's modules takes longer than an Xvfb start.
    m_pid = SpawnXServer(arguments, 30000, &m_name, m_folder + "/output.txt");
    return m_pid > 0;
}

void XorgDummyServer::Stop() {
    if (m_pid <= 0) return;
    StopProgram(m_pid);
    m_pid = -1;
}

bool XorgDummyServer::SetMode(int width, int height) {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    return RunProgram({"xrandr", "-s", mode}, {"DISPLAY=" + m_name}, 20000, m_folder + "/xrandr.txt") == 0;
}

std::string XorgDummyServer::Log() const {
    return ReadWholeFile(m_folder + "/output.txt") + ReadWholeFile(m_folder + "/xrandr.txt");
}

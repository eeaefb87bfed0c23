// Entry point. Without arguments QUIRN serves; with arguments it only sends
// commands to the copy that is already running.
#include <malloc.h>
#include <omnithread.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/quirnapp.h"
#include "app/signalmode.h"

namespace {

// What a Linux user types first. Answered here, before anything is
// contacted, so it works with no display and no running copy.
const char* const HelpText =
    "usage: quirn                 share this X display ($DISPLAY) with RFB viewers\n"
    "       quirn -kill           end the running copy\n"
    "       quirn -settings       open the running copy's properties\n"
    "       quirn -about          show the running copy's about box\n"
    "       quirn -connect [host] make the running copy connect out to a listening viewer\n"
    "                             host: name (port 5500, the default), name:display (port\n"
    "                             5500 + display), name::port, [IPv6]:display, [IPv6]::port\n"
    "       quirn --help | --version\n"
    "\n"
    "Settings: $XDG_CONFIG_HOME/quirn/quirn.ini (~/.config/quirn/quirn.ini);\n"
    "administrator settings: /etc/xdg/quirn/quirn.ini; log: ~/.local/state/quirn/quirn.log.\n"
    "Set the password with quirnpasswd. See quirn(1).\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        fputs(HelpText, stdout);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        printf("quirn %s\n", QUIRN_VERSION);
        return 0;
    }
    // Generous stacks: sanitizer builds and X calls need far more than the
    // 32 KiB a thread got on the system this program was first written for.
    omni_thread::stacksize(512 * 1024);
    // Each viewer's large buffers are freed when it leaves. glibc would raise
    // its mmap threshold after the first such free and keep later buffers in
    // the client threads' arenas for good; a fixed threshold gives them back.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    if (argc > 1) {
        std::vector<std::string> arguments(argv + 1, argv + argc);
        return RunSignalMode(arguments, SystemSignalTarget()) ? 0 : 1;
    }
    return RunServerMode();
}

// Entry point. Without arguments QUIRN serves; with arguments it only sends
// commands to the copy that is already running.
#include <omnithread.h>

#include <string>
#include <vector>

#include "app/quirnapp.h"
#include "app/signalmode.h"

int main(int argc, char** argv) {
    // Generous stacks: sanitizer builds and X calls need far more than the
    // 32 KiB a thread got on the system this program was first written for.
    omni_thread::stacksize(512 * 1024);
    if (argc > 1) {
        std::vector<std::string> arguments(argv + 1, argv + argc);
        return RunSignalMode(arguments, SystemSignalTarget()) ? 0 : 1;
    }
    return RunServerMode();
}

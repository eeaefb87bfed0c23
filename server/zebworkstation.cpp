/*
 * Locking runs external programs and goes by their exit status: zebLockWorkstation starts a thread
 * whose body calls zebLockWorkstationNow, which tries each command through RunProgram until one
 * succeeds.
 */
#include "server/zebworkstation.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <omnithread.h>

#include "platform/zeblog.h"
#include "platform/pmwin.h"

extern char** environ;

namespace {

// Runs a program found on PATH with the given arguments and waits for it;
// true when it exited with status 0.
bool RunProgram(char* const argv[]) {
    pid_t child;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait; without the retry, a lock still in progress would count as
    // failed and its child stay unreaped.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void LockThreadBody(void*) {
    pm::HMQ queue = pm::WinCreateMsgQueue();
    zebLockWorkstationNow();
    if (queue) pm::WinDestroyMsgQueue(queue);
}

}  // namespace

bool zebLockWorkstationNow() {
    // Writable arrays, because argv takes char* and string literals are const.
    char screensaver[] = "xdg-screensaver";
    char lock[] = "lock";
    char* const screensaverArgs[] = {screensaver, lock, nullptr};
    if (RunProgram(screensaverArgs)) return true;
    char loginctl[] = "loginctl";
    char lockSession[] = "lock-session";
    char* const loginctlArgs[] = {loginctl, lockSession, nullptr};
    if (RunProgram(loginctlArgs)) return true;
    theLog.Print(0, "zebserver : unable to lock the workstation\n");
    return false;
}

void zebLockWorkstation() {
    // Nobody receives the result, so a failed lock shows only in the log.
    omni_thread::create(LockThreadBody, nullptr, omni_thread::PRIORITY_NORMAL);
}

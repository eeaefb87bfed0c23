/*
 * Reads the thread id by system call and beeps with a bell character.
 */
#include "platform/osthread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

pid_t OsThreadId() {
    return pid_t(syscall(SYS_gettid));
}

void OsBeep(unsigned, unsigned) {
    fputc('\a', stderr);
}

// Small operating-system helpers shared by every module.
#pragma once

#include <sys/types.h>

// The kernel thread id, as the log lines show it.
pid_t OsThreadId();

// A bell on standard error, standing in for a short beep.
void OsBeep(unsigned frequencyHz, unsigned durationMs);

// Locks the local workstation when the last viewer leaves (LockSetting 1),
// so that a remote session does not leave an unlocked desktop behind.
#pragma once

// Starts a short-lived detached thread that locks the screen with
// "xdg-screensaver lock", or "loginctl lock-session" when that is missing or
// fails. Both run directly, without a shell. Returns at once.
void zebLockWorkstation();

// Runs the lock commands on the calling thread; true when one succeeded.
bool zebLockWorkstationNow();

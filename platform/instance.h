// Marks the running copy of QUIRN and publishes its tray window, so a
// signal-mode start can find it. The mark is a file in the per-user runtime
// folder held with flock: it is released by the kernel when the process
// ends, however it ends, so a crashed copy never blocks the next start.
#pragma once

#include <string>

#include "platform/pmwin.h"

// $XDG_RUNTIME_DIR/quirn, or /tmp/quirn-<uid>; created with mode 0700. Empty
// when it cannot be created or is not a private folder of this user.
std::string RuntimeDir();

// What can be wrong with a folder that is to hold the instance mark and the
// control socket: anyone who could write there could plant either.
enum class FolderFault { None, Missing, NotAFolder, NotOurs, OpenToOthers };
// Looks at the path itself (a symbolic link is not followed); changes nothing.
FolderFault CheckPrivateFolder(const std::string& path);

// Empty when the runtime folder is fit for use (it is created when missing);
// otherwise a message for the user naming the folder, what is wrong with it
// and what to do about it.
std::string RuntimeDirProblem();

class InstanceLock {
public:
    enum Result { Created = 0, AlreadyExists = 183, Failed = 1 };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Claims the mark and stores handle 0 in it.
    Result Acquire();
    bool Publish(pm::HWND window);
    void Release();

private:
    int m_file = -1;
};

// The tray window of the running copy; false when no copy holds the mark.
// A copy that has not created its window yet publishes 0.
bool ReadInstanceHandle(pm::HWND& window);

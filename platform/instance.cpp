/*
 * Keeps a locked file in a private per-user folder as the sign of a running copy, with its window
 * handle as the content. InstanceLock takes the exclusive lock and writes the handle;
 * ReadInstanceHandle, called from another process, trusts the content while that lock is held.
 * Both get the path through RuntimeDir, which creates and checks the folder on every call.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// The folder must be ours and closed to others, or another user could plant
// a file or socket there.
bool PrivateFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return false;
    // lstat does not follow a symbolic link, so a link fails the directory test. Mode 0700 passes;
    // 0750 leaves 050 under the mask and is refused.
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

std::string InstancePath() {
    std::string dir = RuntimeDir();
    return dir.empty() ? "" : dir + "/instance";
}

}  // namespace

std::string RuntimeDir() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime && *runtime ? std::string(runtime) + "/quirn"
                                          : "/tmp/quirn-" + std::to_string(geteuid());
    return PrivateFolder(dir) ? dir : "";
}

InstanceLock::~InstanceLock() {
    Release();
}

InstanceLock::Result InstanceLock::Acquire() {
    std::string path = InstancePath();
    if (path.empty()) return Failed;
    // There is no O_TRUNC, since a start that loses the lock would otherwise wipe the handle
    // published by the holder. O_CLOEXEC stops a program started from here from keeping the lock
    // alive.
    m_file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_file < 0) return Failed;
    if (flock(m_file, LOCK_EX | LOCK_NB) != 0) {
        // Saved first because close may change errno.
        int error = errno;
        close(m_file);
        m_file = -1;
        return error == EWOULDBLOCK ? AlreadyExists : Failed;
    }
    return Publish(0) ? Created : Failed;
}

bool InstanceLock::Publish(pm::HWND window) {
    if (m_file < 0) return false;
    return pwrite(m_file, &window, sizeof window, 0) == sizeof window && ftruncate(m_file, sizeof window) == 0;
}

void InstanceLock::Release() {
    if (m_file < 0) return;
    close(m_file);  // drops the lock
    m_file = -1;
}

bool ReadInstanceHandle(pm::HWND& window) {
    window = 0;
    std::string path = InstancePath();
    if (path.empty()) return false;
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0) return false;
    // A lock we can take means nobody holds the mark: the file is a leftover.
    bool held = flock(file, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    bool ok = held && pread(file, &window, sizeof window, 0) == sizeof window;
    close(file);
    return ok;
}

#include "platform/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string RuntimeDirPath() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime ? std::string(runtime) + "/quirn" : "/tmp/quirn-" + std::to_string(geteuid());
}

// Creates the folder when it is missing; what is wrong with it after that.
FolderFault PrepareFolder(const std::string& path, int& error) {
    error = 0;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) error = errno;
    return CheckPrivateFolder(path);
}

std::string FaultText(const std::string& path, FolderFault fault, int error) {
    struct stat info {};
    lstat(path.c_str(), &info);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
    switch (fault) {
    case FolderFault::Missing:
        return "The folder " + path + " cannot be created (" + strerror(error) + ").";
    case FolderFault::NotAFolder:
        return path + " is not a folder (a symbolic link or a file is in its place).";
    case FolderFault::NotOurs:
        return "The folder " + path + " is not ours: it belongs to user " + std::to_string(info.st_uid) + ".";
    case FolderFault::OpenToOthers:
        return "The folder " + path + " is open to other users (mode " + mode + ").";
    case FolderFault::None:
        break;
    }
    return "";
}

std::string InstancePath() {
    std::string dir = RuntimeDir();
    return dir.empty() ? "" : dir + "/instance";
}

}  // namespace

FolderFault CheckPrivateFolder(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return FolderFault::Missing;
    if (!S_ISDIR(info.st_mode)) return FolderFault::NotAFolder;
    if (info.st_uid != geteuid()) return FolderFault::NotOurs;
    if ((info.st_mode & 077) != 0) return FolderFault::OpenToOthers;
    return FolderFault::None;
}

std::string RuntimeDir() {
    const std::string dir = RuntimeDirPath();
    int error = 0;
    return PrepareFolder(dir, error) == FolderFault::None ? dir : "";
}

std::string RuntimeDirProblem() {
    const std::string dir = RuntimeDirPath();
    int error = 0;
    const FolderFault fault = PrepareFolder(dir, error);
    if (fault == FolderFault::None) return "";
    // Mending the folder is not ours to do: its owner or its contents may be
    // someone else's, and whoever made it open may have meant to.
    return FaultText(dir, fault, error) +
           "\nQUIRN keeps its instance lock and control socket there and uses no folder that others could "
           "change. Remove it, or set XDG_RUNTIME_DIR to a folder of your own, and start QUIRN again.";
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

// Whether the kernel has IPv6 at all: one built without it has no such
// family; everything else (a missing ::1 included) is for the code under
// test to cope with.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

inline bool KernelHasIPv6() {
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return errno != EAFNOSUPPORT;
    close(probe);
    return true;
}

}  // namespace testsupport

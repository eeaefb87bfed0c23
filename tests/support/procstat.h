// What /proc tells of another process: the CPU time, memory, thread and
// descriptor figures the benchmarks print for the server they drive.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/tcptable.h"

namespace testsupport {

// The process's user + system CPU time, in seconds.
inline double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    // Fields after the command name, which may itself hold spaces.
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// Resident set in MB.
inline double RssMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Entries of a /proc folder (without "." and ".."); 0 when it cannot be read.
inline size_t ProcEntries(const std::string& folder) {
    DIR* directory = opendir(folder.c_str());
    if (!directory) return 0;
    size_t count = 0;
    while (const dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    closedir(directory);
    return count;
}

inline size_t ThreadCount(pid_t pid) {
    return ProcEntries("/proc/" + std::to_string(pid) + "/task");
}

// Open file descriptors (sockets, pipes, files, the X connection).
inline size_t DescriptorCount(pid_t pid) {
    return ProcEntries("/proc/" + std::to_string(pid) + "/fd");
}

// Bytes the loopback TCP connection from localPort to remotePort holds that
// its peer has not taken yet (its send queue); -1 when there is no such
// connection.
inline long SendQueueBytes(int localPort, int remotePort) {
    long bytes = -1;
    ForEachTcpSocket([&](const TcpSocketRow& row) {
        if (row.localPort != localPort || row.remotePort != remotePort) return true;
        bytes = row.sendQueue;
        return false;
    });
    return bytes;
}

}  // namespace testsupport

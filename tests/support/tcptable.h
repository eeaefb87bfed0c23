// The system's tables of TCP sockets, as the tests and benchmarks read them
// to find a listener or what a connection still holds. Both tables are
// read: a dual-stack listener, and a server's end of an IPv4 connection to
// it, are in the IPv6 one.
#pragma once

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace testsupport {

struct TcpSocketRow {
    int localPort = 0;
    int remotePort = 0;
    std::string state;  // "0A": listening
    long sendQueue = 0;  // bytes the peer has not taken yet
    unsigned long inode = 0;
};

// Calls `visit` with every row of both tables until it returns false.
inline void ForEachTcpSocket(const std::function<bool(const TcpSocketRow&)>& visit) {
    auto port = [](const std::string& address) {
        return int(std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16));
    };
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, queues, timer, retransmits, uid, timeout;
            TcpSocketRow row;
            fields >> slot >> local >> remote >> row.state >> queues >> timer >> retransmits >> uid >> timeout >>
                row.inode;
            row.localPort = port(local);
            row.remotePort = port(remote);
            row.sendQueue = long(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
            if (!visit(row)) return;
        }
    }
}

}  // namespace testsupport

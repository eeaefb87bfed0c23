// Where each listener scope binds, on real sockets.
#include "platform/vlisten.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/kernelipv6.h"
#include "tests/support/logcapture.h"

namespace {

// Every socket of a scope is on the port the system chose for the first.
TEST(OpenListeners, EachScopeBindsItsAddressesOnOnePort) {
    // The expected lists name "::" and "::1", which a listener that falls back to IPv4 could not
    // produce, so without kernel support the test is skipped instead of failing.
    if (!testsupport::KernelHasIPv6()) GTEST_SKIP() << "this kernel has no IPv6 (AF_INET6 is not supported)";
    struct Case {
        ListenScope scope;
        std::vector<std::string> bound;
        const char* said;  // a log line that must come, or nullptr
    };
    const Case cases[] = {
        {{false, ""}, {"::"}, nullptr},
        {{true, ""}, {"127.0.0.1", "::1"}, nullptr},
        {{false, "::1"}, {"::1"}, nullptr},
        {{false, "0:0::1"}, {"::1"}, nullptr},
        {{true, "127.0.0.1"}, {"127.0.0.1"}, nullptr},
        {{true, "192.0.2.1"}, {"127.0.0.1", "::1"}, "test : LoopbackOnly is set - ListenAddress 192.0.2.1 is not used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("LoopbackOnly=" + std::to_string(c.scope.loopbackOnly) + " ListenAddress=" + c.scope.address);
        // Constructed before OpenListeners runs, so that a line logged while binding is captured.
        const LogCapture log(0);
        const std::vector<std::unique_ptr<VSocket>> sockets = OpenListeners(0, c.scope, 5, "test");
        std::vector<std::string> bound;
        for (const auto& socket : sockets) {
            bound.emplace_back(socket->GetSockName());
            EXPECT_EQ(socket->GetSockPort(), sockets.front()->GetSockPort());
        }
        EXPECT_EQ(bound, c.bound);
        if (c.said) {
            EXPECT_TRUE(log.Contains(c.said)) << log.Text();
        }
    }
}

TEST(ListenAddresses, LoopbackAndValidity) {
    const std::pair<const char*, bool> loopback[] = {
        {"127.0.0.1", true}, {"127.9.8.7", true},  {"::1", true},      {"0::1", true}, {"::ffff:127.0.0.2", true},
        {"128.0.0.1", false}, {"fd00::1", false}, {"::ffff:10.0.0.1", false}, {"localhost", false}, {"127.1", false}, {"", false},
    };
    for (const auto& [address, expected] : loopback) EXPECT_EQ(LoopbackAddress(address), expected) << address;
    for (const char* valid : {"192.0.2.7", "fd00::7", "fe80::1%lo"}) EXPECT_TRUE(ListenAddressValid(valid)) << valid;
    // Only a bare, complete address passes: brackets, a prefix length and a trailing space each
    // make it invalid.
    for (const char* invalid : {"", "localhost", "192.0.2", "[::1]", "fd00::7/64", "::1 "})
        EXPECT_FALSE(ListenAddressValid(invalid)) << invalid;
}

}  // namespace

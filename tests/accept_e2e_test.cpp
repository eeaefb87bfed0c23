// The RFB listener of a real quirn that runs out of descriptors: viewers it
// cannot hold are turned away with a clean close, and once the others have
// left, new viewers are served again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"

namespace {

// Far fewer descriptors than the viewers below need, far more than starting takes.
constexpr int DescriptorLimit = 64;
constexpr int MostViewers = 120;
constexpr int RefusalsWanted = 5;

std::string QuietProfile() {
    return "[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0"
           "\nHTTPConnect=0\nLogLevel=9\n";
}

enum class Outcome { Served, Refused, Hanging };

// A viewer the server never answers (still in the backlog of a listener that
// stopped taking connections) times out; the generous bound keeps a busy
// machine from looking like one.
Outcome Attempt(viewer::TestViewer& viewer, int port) {
    viewer.SetReadTimeout(20000);
    if (!viewer.Connect("127.0.0.1", port, 20000)) return Outcome::Hanging;
    if (viewer.Handshake(viewer::TestViewer::Options())) return Outcome::Served;
    const std::string& error = viewer.Error();
    if (error.find("timed out") != std::string::npos) return Outcome::Hanging;
    return Outcome::Refused;  // closed, reset or refused with a reason: an answer all the same
}

TEST(AcceptE2E, ViewersBeyondTheDescriptorsAreClosedAndLaterOnesServed) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker tests memory through a pipe before it
    // trusts an object's type; with no descriptor left it reports every
    // virtual call as a fault and stops the program. The plain build runs
    // this test.
    GTEST_SKIP() << "out of descriptors, the sanitizers' own checks fail";
#endif
    XvfbServer x;
    ASSERT_TRUE(x.Start(320, 240, 24));
    QuirnProcess quirn(x.Name());
    quirn.WriteProfile(QuietProfile());
    // The limit is set in the launched process only; the test keeps its own.
    quirn.SetLauncher({"prlimit", "--nofile=" + std::to_string(DescriptorLimit), "--"});
    ASSERT_TRUE(quirn.Start());
    ASSERT_TRUE(quirn.WaitForLog("quirn : server created ok\n", 20000)) << quirn.Output();
    const int port = quirn.ListeningPort();
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<viewer::TestViewer>> viewers;
    int served = 0, refused = 0;
    while (int(viewers.size()) < MostViewers && refused < RefusalsWanted) {
        viewers.push_back(std::make_unique<viewer::TestViewer>());
        viewer::TestViewer& viewer = *viewers.back();
        const Outcome outcome = Attempt(viewer, port);
        ASSERT_NE(outcome, Outcome::Hanging)
            << "viewer " << viewers.size() << " got no answer: " << viewer.Error() << "\n" << quirn.Log();
        if (outcome == Outcome::Served) ++served;
        if (outcome == Outcome::Refused) ++refused;
    }
    EXPECT_GT(served, 0);
    ASSERT_EQ(refused, RefusalsWanted) << "never ran out of descriptors with " << served << " viewers";
    ASSERT_TRUE(quirn.Running()) << quirn.Output();

    viewers.clear();
    // The leaving viewers' descriptors are freed as their threads end.
    viewer::TestViewer late;
    ASSERT_TRUE(WaitFor([&] {
        late.Close();
        return Attempt(late, port) == Outcome::Served;
    }, 60000)) << late.Error() << "\n" << quirn.Log();
    ASSERT_TRUE(late.RequestFullUpdate(false));
    ASSERT_TRUE(late.WaitForUpdate(20000)) << late.Error();
    EXPECT_EQ(late.Result().width, 320);

    std::string log = quirn.Log();
    EXPECT_NE(log.find("zebsockconnect : accept failed (Too many open files) - still listening"), std::string::npos);
    EXPECT_EQ(log.find("zebsockconnect : quitting socket connection thread"), std::string::npos);
    EXPECT_EQ(quirn.Stop(20000), 0);
    // Shutting the listener down is what ends its thread.
    EXPECT_NE(quirn.Log().find("zebsockconnect : quitting socket connection thread"), std::string::npos);
}

}  // namespace

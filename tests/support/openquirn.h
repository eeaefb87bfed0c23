// quirn as the end-to-end tests start it when the password is not what they
// test: no password, this machine only, no HTTP server, the port the system
// chooses. `settings` adds or overrides profile lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/quirnprocess.h"

// Call through ASSERT_NO_FATAL_FAILURE: it stops the test when quirn does
// not come up, and sets `port` to where it listens.
inline void StartOpenQuirn(const std::string& display, std::unique_ptr<QuirnProcess>& quirn, int& port,
                           const std::string& settings = "", int logLevel = 10) {
    quirn = std::make_unique<QuirnProcess>(display);
    quirn->WriteProfile("[QX_QUIRND]\nAuthRequired=0\nAutoPortSelect=0\nPortNumber=0\nHTTPConnect=0\nLoopbackOnly=1"
                        "\nLogLevel=" +
                        std::to_string(logLevel) + "\n" + settings);
    ASSERT_TRUE(quirn->Start());
    ASSERT_TRUE(quirn->WaitForLog("quirn : server created ok\n", 20000)) << quirn->Output();
    port = quirn->ListeningPort();
    ASSERT_NE(port, 0) << quirn->Log();
}

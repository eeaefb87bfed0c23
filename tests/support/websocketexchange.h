// One exchange across an accepted WebSocket upgrade, for the HTTP tests:
// the browser's masked frame reaches the viewer's side unframed, and the
// viewer's bytes reach the browser framed, whatever carries the connection
// (plain TCP or TLS).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/vsocket.h"

namespace testsupport {

inline void ExpectBytesCrossTheUpgrade(VSocket& browser, VSocket& viewer) {
    const uint8_t frame[] = {0x82, 0x83, 1, 2, 3, 4, 'R' ^ 1, 'F' ^ 2, 'B' ^ 3};
    ASSERT_TRUE(browser.SendExact(frame, sizeof frame));
    char received[3];
    ASSERT_TRUE(viewer.ReadExact(received, 3));
    EXPECT_EQ(std::string(received, 3), "RFB");
    ASSERT_TRUE(viewer.SendExact("ok", 2));
    uint8_t answer[4];
    ASSERT_TRUE(browser.ReadExact(answer, 4));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 4), std::string("\x82\x02ok", 4));
}

}  // namespace testsupport

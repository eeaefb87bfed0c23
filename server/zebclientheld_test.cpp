// zebHeldInput: a departing viewer gets back exactly what it alone holds.
#include "server/zebclientheld.h"

#include <gtest/gtest.h>

namespace {

TEST(HeldInput, LeavingGivesBackWhatOnlyThatViewerHolds) {
    zebHeldInput held;
    held.Press(1, 0xffeb);  // Super_L
    held.Press(1, 'a');
    held.Press(1, 'a');     // auto-repeat
    held.Press(1, 'q');
    EXPECT_TRUE(held.Release(1, 'q'));
    EXPECT_FALSE(held.Release(1, 'z')) << "never pressed";
    held.Press(2, 'a');
    held.SetButtons(1, 0x05);
    held.SetButtons(2, 0x04);

    const zebHeldInput::Left left = held.Leave(1);
    EXPECT_EQ(left.keysyms, std::vector<uint32_t>{0xffeb}) << "'a' is still held by viewer 2";
    EXPECT_EQ(left.buttons, 0x01);
    EXPECT_FALSE(held.Holds(1, 0xffeb));

    const zebHeldInput::Left last = held.Leave(2);
    EXPECT_EQ(last.keysyms, std::vector<uint32_t>{'a'});
    EXPECT_EQ(last.buttons, 0x04);
    EXPECT_TRUE(held.Leave(2).keysyms.empty()) << "a second departure releases nothing";
}

// Keys pressed by their place are a record of their own: scan code 0x1E is
// not keysym 0x1E, and what another viewer holds by place stays down.
TEST(HeldInput, KeysHeldByPlaceAreGivenBackByPlace) {
    zebHeldInput held;
    held.PressScanCode(1, 0x1E);
    held.PressScanCode(1, 0x9D);  // right Ctrl
    held.PressScanCode(2, 0x9D);
    held.Press(1, 0x1E);
    EXPECT_TRUE(held.HoldsScanCode(1, 0x1E));
    EXPECT_TRUE(held.Release(1, 0x1E));
    EXPECT_TRUE(held.HoldsScanCode(1, 0x1E)) << "releasing the keysym leaves the key by place";
    EXPECT_FALSE(held.ReleaseScanCode(1, 0x2A)) << "never pressed";

    const zebHeldInput::Left left = held.Leave(1);
    EXPECT_EQ(left.scanCodes, std::vector<uint32_t>{0x1E}) << "0x9D is still held by viewer 2";
    EXPECT_TRUE(left.keysyms.empty());
    EXPECT_EQ(held.Leave(2).scanCodes, std::vector<uint32_t>{0x9D});
}

}  // namespace

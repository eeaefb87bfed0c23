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

}  // namespace

/*
 * Checks that FormatAddressList keeps the order of its input, joins the addresses with a comma and
 * a blank, and cuts at exactly the limit.
 */
#include "ui/zebmenu.h"

#include <gtest/gtest.h>

namespace {

TEST(TrayTitle, AddressesInLookUpOrderCutAtTheLimit) {
    using Address = std::array<uint8_t, 4>;
    struct Case {
        std::vector<Address> addresses;
        size_t limit;
        const char* text;
    };
    const Case cases[] = {
        {{{192, 168, 0, 7}}, 247, "192.168.0.7"},
        {{{10, 0, 0, 1}, {127, 0, 1, 1}}, 247, "10.0.0.1, 127.0.1.1"},
        {{{10, 0, 0, 1}, {127, 0, 1, 1}}, 10, "10.0.0.1, "},
        {{{10, 0, 0, 1}, {127, 0, 1, 1}}, 12, "10.0.0.1, 12"},
        {{{255, 255, 255, 255}}, 5, "255.2"},
        {{}, 247, ""},
    };
    for (const Case& item : cases) EXPECT_EQ(FormatAddressList(item.addresses, item.limit), item.text);
    // Uncut, 40 addresses of 15 characters and 39 separators of 2 would give 678 characters.
    std::vector<Address> many(40, Address{100, 100, 100, 100});
    EXPECT_EQ(FormatAddressList(many, 247).size(), 247u);
}

}  // namespace

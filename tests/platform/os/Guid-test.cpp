#include "platform/os/Guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(Guid, FreshGuidsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    int highBitsOfData1 = 0;
    for (int i = 0; i < 2000; ++i) {
        guid::Guid g;
        ASSERT_TRUE(guid::Create(g));
        EXPECT_EQ(g.data3 >> 12, 4);
        EXPECT_EQ(g.data4[0] & 0xC0, 0x80);
        highBitsOfData1 += (g.data1 >> 31) & 1;
        seen.emplace(reinterpret_cast<const char*>(&g), sizeof g);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // Random bits, not a counter or a clock: about half of the top bits are set.
    EXPECT_GT(highBitsOfData1, 800);
    EXPECT_LT(highBitsOfData1, 1200);
}

}  // namespace

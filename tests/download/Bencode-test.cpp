/*
 * Checks bencode::DecodeFirst, which reads one value from the front of a string and gives a result
 * that tests false when the input is malformed. The tests cover integers, strings, lists and
 * dictionaries, the limits of 64-bit integers and of string lengths, and how deep containers may
 * nest. Find looks up a dictionary key and gives null for an absent one.
 */
#include "download/Bencode.h"

#include <gtest/gtest.h>

#include <string>

using bencode::DecodeFirst;
using bencode::Value;

TEST(BencodeTest, DecodesEachKindAndIgnoresTrailingBytes) {
    auto v = DecodeFirst("d3:agei-42e4:listl1:ai9223372036854775807ee4:name3:bobeGARBAGE");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->type, Value::Type::Dictionary);
    ASSERT_NE(v->Find("age"), nullptr);
    EXPECT_EQ(v->Find("age")->integer, -42);
    ASSERT_NE(v->Find("list"), nullptr);
    ASSERT_EQ(v->Find("list")->list.size(), 2u);
    EXPECT_EQ(v->Find("list")->list[0].string, "a");
    EXPECT_EQ(v->Find("list")->list[1].integer, INT64_MAX);
    EXPECT_EQ(v->Find("name")->string, "bob");
    EXPECT_EQ(v->Find("missing"), nullptr);

    // The explicit length 9 keeps the zero byte from ending the literal. The prefix 5 takes a, the
    // zero byte, b, 0xff and the first z; the last two z are trailing bytes.
    auto s = DecodeFirst(std::string("5:a\0b\xffzzz", 9));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->string, std::string("a\0b\xff", 4) + "z");
    EXPECT_EQ(DecodeFirst("i-9223372036854775808e")->integer, INT64_MIN);
    EXPECT_EQ(DecodeFirst("0:")->string, "");
}

TEST(BencodeTest, RejectsMalformedInput) {
    for (const char* bad : {"",
                            "x",
                            "i",
                            "ie",
                            "i-e",
                            "i12",
                            "i1x2e",
                            "i9223372036854775808e",
                            "i-9223372036854775809e",
                            "5:abc",
                            "-1:a",
                            ":a",
                            "3a:abc",
                            "l",
                            "li1e",
                            "d",
                            "d3:key",
                            "di1ei2ee",
                            "d3:keye",
                            "e"}) {
        EXPECT_FALSE(DecodeFirst(bad)) << bad;
    }
}

TEST(BencodeTest, NestingBelowOneHundredLevelsOnly) {
    // 99 lists inside each other are accepted; the hundredth level is malformed.
    const auto nested = [](int levels) {
        return std::string(levels, 'l') + std::string(levels, 'e');
    };
    EXPECT_TRUE(DecodeFirst(nested(99)));
    EXPECT_FALSE(DecodeFirst(nested(100)));
    EXPECT_FALSE(DecodeFirst(nested(100000)));  // no stack exhaustion either
    // A dictionary counts as a level too: 1 + 98 lists make 99 and pass, 1 + 99 make 100 and fail.
    EXPECT_TRUE(DecodeFirst("d1:a" + nested(98) + "e"));
    EXPECT_FALSE(DecodeFirst("d1:a" + nested(99) + "e"));
}

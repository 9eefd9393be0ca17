/*
 * Tests how the image configuration reply is read into a result and a list of images. Two outcomes
 * are kept apart: text that is not valid JSON returns false and changes nothing, while valid JSON
 * of an unexpected shape returns true and leaves defaults for what it lacks. Most tests go through
 * Parse, which starts from empty outputs; those about keeping earlier contents call the parser
 * directly.
 */
#include "json/ImageConfigJSONStruct.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    bool ok = false;
    ImageConfigResult result;
    std::vector<ImageInfo> images;
};

Parsed Parse(const std::string& text) {
    Parsed p;
    p.ok = ParseImageConfigReply(p.result, p.images, text);
    return p;
}

// The outputs are filled beforehand, so a parser that clears or partly fills them before finding
// the error is caught. The list includes common extensions of JSON, such as comments, trailing
// commas, NaN and single quotes, which must stay off.
TEST(ParseImageConfigReply, SyntaxErrorsLeaveEverythingUntouched) {
    for (const std::string text : {"", " \t\r\n", "{} {}", "{}x", "{\"code\":1} 1", "{\"code\":1,}",
                                   "[1,]", "{\"code\":NaN}", "Infinity", "// c\n{}", "{'a':1}",
                                   "{\"code\":1", "\"unterminated", "01", "tru"}) {
        SCOPED_TRACE(testing::PrintToString(text));
        ImageConfigResult result;
        result.message = "kept";
        std::vector<ImageInfo> images(1, ImageInfo{"u", "m"});
        EXPECT_FALSE(ParseImageConfigReply(result, images, text));
        EXPECT_EQ(result.code, -1);
        EXPECT_EQ(result.message, "kept");
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].url, "u");
    }
}

// The lengths count the NUL: 10 characters of JSON, the NUL and 7 of garbage make 18. In the
// second text the cut leaves {"code": without a value, which is a syntax error.
TEST(ParseImageConfigReply, TextEndsAtTheFirstNul) {
    EXPECT_TRUE(Parse(std::string("{\"code\":1}\0garbage", 18)).ok);
    EXPECT_EQ(Parse(std::string("{\"code\":1}\0garbage", 18)).result.code, 1);
    EXPECT_FALSE(Parse(std::string("{\"code\":\0 1}", 12)).ok);
}

TEST(ParseImageConfigReply, RootsWithNothingToTake) {
    for (const char* text : {"{}", "[]", "[{\"code\":1}]", "42", "\"s\"", "null", " true "}) {
        SCOPED_TRACE(text);
        const Parsed p = Parse(text);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.result.code, -1);
        EXPECT_TRUE(p.result.message.empty());
        EXPECT_TRUE(p.images.empty());
    }
}

// The value must be written as an integer and fit an int, so 1.0 and 1e0 are passed over although
// they equal 1, and so is 2147483648, one past the top. A rejected code stays -1 and does not stop
// the message from being read.
TEST(ParseImageConfigReply, CodeOnlyFromA32BitInteger) {
    const struct {
        const char* value;
        int code;
    } cases[] = {
        {"1", 1},
        {"-7", -7},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"\"1\"", -1},
        {"1.0", -1},
        {"1e0", -1},
        {"4294967296", -1},
        {"2147483648", -1},
        {"-2147483649", -1},
        {"true", -1},
        {"null", -1},
        {"[1]", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Parsed p = Parse(std::string("{\"code\":") + c.value + ",\"message\":\"m\"}");
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.result.code, c.code);
        EXPECT_EQ(p.result.message, "m");
    }
    // The first of two members counts, even when the second would fit better.
    EXPECT_EQ(Parse(R"({"code":3,"code":4})").result.code, 3);
    // The first member is a string, so the code stays -1; the search does not go on to the 4.
    EXPECT_EQ(Parse(R"({"code":"x","code":4})").result.code, -1);
    EXPECT_EQ(Parse(R"({"message":5})").result.message, "");
    // The escape is valid JSON, but the message ends at the NUL it produces.
    EXPECT_EQ(Parse(R"({"message":"a\u0000b"})").result.message, "a");
}

// Names are matched with their case, so List does not count, and a list beside data instead of
// inside it is ignored.
TEST(ParseImageConfigReply, DataAndListOfOtherTypesGiveNoImages) {
    for (const char* text :
         {R"({"code":1})", R"({"code":1,"data":null})", R"({"code":1,"data":[]})",
          R"({"code":1,"data":"s"})", R"({"code":1,"data":{}})", R"({"code":1,"data":{"list":{}}})",
          R"({"code":1,"data":{"list":"x"}})", R"({"code":1,"data":{"List":[{"url":"u"}]}})",
          R"({"code":1,"list":[{"url":"u"}]})"}) {
        SCOPED_TRACE(text);
        const Parsed p = Parse(text);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.result.code, 1);
        EXPECT_TRUE(p.images.empty());
    }
}

TEST(ParseImageConfigReply, EveryListElementGivesOneRecordInOrder) {
    const Parsed p = Parse(R"({"code":1,"message":"ok","data":{"list":[
        {"url":"https://cdn.example/a.png","md5":"0cc175b9c0f1b6a831c399e269772661","x":1},
        7,
        {"url":"https:\/\/cdn.example\/c.png"},
        {"url":"u4","md5":5},
        {"url":"a\u0000b","md5":"m5"},
        {"url":"first","url":"second","md5":"m6"},
        {"url":null,"md5":["m"]},
        [],
        {"url":"\u00e9\ud83d\ude00"}
    ]},"extra":{"list":[1]}})");
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.result.code, 1);
    EXPECT_EQ(p.result.message, "ok");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"https://cdn.example/a.png", "0cc175b9c0f1b6a831c399e269772661"},
        {"", ""},
        {"https://cdn.example/c.png", ""},
        {"u4", ""},
        {"a", "m5"},
        {"first", "m6"},
        {"", ""},
        {"", ""},
        {"\xC3\xA9\xF0\x9F\x98\x80", ""},
    };
    ASSERT_EQ(p.images.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p.images[i].url, expected[i].first) << i;
        EXPECT_EQ(p.images[i].md5, expected[i].second) << i;
    }
}

TEST(ParseImageConfigReply, ImagesAreAppendedToWhatTheListHeld) {
    ImageConfigResult result;
    std::vector<ImageInfo> images(1, ImageInfo{"old", "m"});
    ASSERT_TRUE(ParseImageConfigReply(result, images, R"({"data":{"list":[{"url":"new"}]}})"));
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].url, "old");
    EXPECT_EQ(images[1].url, "new");
    // The reply has no code, so the result keeps its initial -1 although an image was added.
    EXPECT_EQ(result.code, -1);
}

// A reply from the network may nest without limit; parsing must not exhaust the stack.
TEST(ParseImageConfigReply, DeepNestingIsParsedWithoutRecursion) {
    // With one call frame per level, two million levels would overflow a usual thread stack.
    const std::size_t depth = 2'000'000;
    const std::string balanced = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_TRUE(Parse(balanced).ok);
    EXPECT_FALSE(Parse(std::string(depth, '[')).ok);
    // The deep array is itself a list element, so it gives an empty record and the real image
    // comes second.
    std::string inData = R"({"code":1,"data":{"list":[)" + balanced + R"(,{"url":"u"}]}})";
    const Parsed p = Parse(inData);
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.images.size(), 2u);
    EXPECT_EQ(p.images[1].url, "u");
}

}  // namespace

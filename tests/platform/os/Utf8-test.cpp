/*
 * Checks the conversions between wide text and bytes. The utf8 functions replace what they cannot
 * carry, while the pathconv functions must bring back any file name byte for byte.
 */
#include "platform/os/Utf8.h"

#include <gtest/gtest.h>

TEST(Utf8, EncodesEveryPlaneAndReplacesWhatUtf8CannotCarry) {
    EXPECT_EQ(utf8::Encode(L"A\u00e9\u4e2d\U0001F600"), "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    // A lone surrogate and a number past U+10FFFF are no characters; each becomes U+FFFD, whose
    // bytes are EF BF BD.
    EXPECT_EQ(utf8::Encode(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8::Encode(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
}

// Each bad byte gives a replacement of its own: the three bytes of an encoded surrogate become
// three U+FFFD.
TEST(Utf8, DecodeRejectsOverlongTruncatedAndSurrogateForms) {
    struct Case {
        const char* bytes;
        std::wstring expected;
    } cases[] = {
        {"\xC3\xA9", L"\u00e9"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong "/"
        {"\xE4\xB8", L"\uFFFD\uFFFD"},                      // truncated
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::Decode(c.bytes), c.expected) << c.bytes;
}

TEST(PathConv, AnyByteStringSurvivesTheRoundTrip) {
    // FF and FE never occur in UTF-8, and E9 would need two continuation bytes but is followed by
    // ".".
    std::string name = "caf\xC3\xA9-\xFF\xFE-latin1-\xE9.txt";
    std::wstring wide = pathconv::FromNative(name);
    EXPECT_EQ(pathconv::ToNative(wide), name);
    EXPECT_EQ(wide.substr(0, 4), L"caf\u00e9");
}

#include "common/StringConvert.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <locale.h>  // newlocale, uselocale

#include <clocale>
#include <cstring>

namespace {

class StringConvert : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("NORVANE_ANSI_CODEPAGE", "CP1252", 1);
        setenv("NORVANE_OEM_CODEPAGE", "CP850", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
    }
    void TearDown() override {
        unsetenv("NORVANE_ANSI_CODEPAGE");
        unsetenv("NORVANE_OEM_CODEPAGE");
        unsetenv("LC_ALL");
    }
};

}  // namespace

TEST_F(StringConvert, EmptyInEmptyOut) {
    EXPECT_EQ(MbcsToWide(""), L"");
    EXPECT_EQ(WideToMbcs(L""), "");
    EXPECT_EQ(WideToAnsi(L""), "");
    EXPECT_EQ(AnsiToWide(""), L"");
    EXPECT_EQ(AnsiToUtf8(""), "");
    EXPECT_EQ(WideToUtf8(L""), "");
    EXPECT_EQ(WideToOem(L""), "");
}

TEST_F(StringConvert, ConversionStopsAtTheFirstNul) {
    // The length of 5 is needed because a string built from the bare literal would already end at
    // the NUL, and the test would prove nothing.
    const std::string narrow("ab\0cd", 5);
    const std::wstring wide(L"ab\0cd", 5);
    EXPECT_EQ(MbcsToWide(narrow), L"ab");
    EXPECT_EQ(WideToMbcs(wide), "ab");
    EXPECT_EQ(WideToAnsi(wide), "ab");
    EXPECT_EQ(AnsiToWide(narrow), L"ab");
    EXPECT_EQ(AnsiToUtf8(narrow), "ab");
    EXPECT_EQ(WideToUtf8(wide), "ab");
    EXPECT_EQ(WideToOem(wide), "ab");
}

TEST_F(StringConvert, AnsiCodePageRoundTripAndUtf8) {
    EXPECT_EQ(AnsiToUtf8("plain ascii 123"), "plain ascii 123");
    EXPECT_EQ(AnsiToUtf8("caf\xE9"), "caf\xC3\xA9");
    // CP1252 has the euro sign at 0x80 and U+00E9 at 0xE9, so both survive the round trip.
    EXPECT_EQ(WideToAnsi(L"caf\u00e9 \u20ac"), "caf\xE9 \x80");
    EXPECT_EQ(AnsiToWide("caf\xE9 \x80"), L"caf\u00e9 \u20ac");
    // A character outside the ANSI code page gets its default character there...
    EXPECT_EQ(WideToAnsi(L"\u4e2d"), "?");
}

TEST_F(StringConvert, WideToUtf8KeepsCharactersOutsideTheAnsiCodePage) {
    EXPECT_EQ(WideToUtf8(L"\u4e2d\u6587"), "\xE4\xB8\xAD\xE6\x96\x87");
    EXPECT_EQ(WideToUtf8(L"caf\u00e9"), "caf\xC3\xA9");
}

TEST_F(StringConvert, WideToOemUsesTheOemCodePageNotTheAnsiOne) {
    EXPECT_EQ(WideToOem(L"\u00e9"), "\x82");
    // The same letter is 0x82 in CP850 and 0xE9 in CP1252.
    EXPECT_NE(WideToOem(L"\u00e9"), WideToAnsi(L"\u00e9"));
}

// The conversions use the user's default locale for their own thread only: the global
// locale, which GTK and the download threads read meanwhile, stays what start-up made it.
TEST_F(StringConvert, LocaleConversionsUseTheUserDefaultLocaleAndLeaveTheGlobalOneAlone) {
    std::setlocale(LC_CTYPE, "C");
    EXPECT_EQ(MbcsToWide("\xE4\xB8\xAD"), L"\u4e2d");
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    EXPECT_EQ(WideToMbcs(L"\u00e9"), "\xC3\xA9");
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    // Nor the calling thread's own locale, when it has one.
    locale_t mine = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    ASSERT_NE(mine, static_cast<locale_t>(0));
    locale_t before = uselocale(mine);
    EXPECT_EQ(MbcsToWide("\xC3\xA9"), L"\u00e9");
    EXPECT_EQ(uselocale(static_cast<locale_t>(0)), mine);
    uselocale(before);
    freelocale(mine);
}

// A code page that iconv cannot open leaves the conversions working in the locale's code set
// (C.UTF-8 here), not returning empty strings.
TEST_F(StringConvert, UnknownCodePageFallsBackToTheLocalesCodeSet) {
    for (const char* bogus : {"bogus", "65000"}) {
        SCOPED_TRACE(bogus);
        setenv("NORVANE_ANSI_CODEPAGE", bogus, 1);
        setenv("NORVANE_OEM_CODEPAGE", bogus, 1);
        EXPECT_EQ(WideToAnsi(L"caf\u00e9"), "caf\xC3\xA9");
        EXPECT_EQ(AnsiToWide("caf\xC3\xA9"), L"caf\u00e9");
        EXPECT_EQ(AnsiToUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
        EXPECT_EQ(WideToOem(L"\u4e2d"), "\xE4\xB8\xAD");
    }
}

TEST_F(StringConvert, LocaleConversionsKeepWhatConvertedBeforeAFault) {
    // 0xFF can never occur in UTF-8, so conversion ends there. The literal is split because "c"
    // and "d" are hex digits and would be read into the escape.
    EXPECT_EQ(MbcsToWide("ab\xFF"
                         "cd"),
              L"ab");
    // The changed variable is picked up by the next conversion. In the C locale U+4E2D has no
    // form, so just the "ab" before it remains.
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(WideToMbcs(L"ab\u4e2dcd"), "ab");
}

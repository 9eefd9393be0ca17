/*
 * Checks conversion between wide text and the ANSI and OEM code pages. Each test forces the page
 * through an environment variable before its first conversion, so the results do not depend on the
 * machine's locale.
 */
#include "platform/os/CodePage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = getenv(name))
            old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_.empty()) {
            unsetenv(name_);
        } else {
            setenv(name_, old_.c_str(), 1);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
    std::string old_;
};

}  // namespace

TEST(CodePage, SettingForcesTheCodePageAndNumbersMapToNames) {
    ScopedEnv ansi("NORVANE_ANSI_CODEPAGE", "1252");
    ScopedEnv oem("NORVANE_OEM_CODEPAGE", "CP850");
    EXPECT_EQ(codepage::Name(codepage::Page::kAnsi), "CP1252");
    EXPECT_EQ(codepage::Name(codepage::Page::kOem), "CP850");
    // e acute is 0xE9 in CP1252 and 0x82 in CP850.
    EXPECT_EQ(codepage::FromWide(codepage::Page::kAnsi, L"\u00e9"), "\xE9");
    EXPECT_EQ(codepage::FromWide(codepage::Page::kOem, L"\u00e9"), "\x82");
    EXPECT_EQ(codepage::ToWide(codepage::Page::kAnsi, "\x80"), L"\u20ac");
}

TEST(CodePage, UnmappableCharactersBecomeTheDefaultCharacter) {
    ScopedEnv ansi("NORVANE_ANSI_CODEPAGE", "CP1252");
    EXPECT_EQ(codepage::FromWide(codepage::Page::kAnsi, L"a\u4e2db"), "a?b");
}

TEST(CodePage, InvalidMultibyteInputBecomesReplacementCharacter) {
    ScopedEnv ansi("NORVANE_ANSI_CODEPAGE", "65001");
    // The byte 0xFF never occurs in UTF-8; it alone is replaced and its neighbours stay. The
    // literal is split because "b" would otherwise be read as another hex digit.
    EXPECT_EQ(codepage::ToWide(codepage::Page::kAnsi,
                               "a\xFF"
                               "b"),
              L"a\uFFFDb");
    EXPECT_EQ(codepage::ToWide(codepage::Page::kAnsi, "\xE4\xB8\xAD"), L"\u4e2d");
}

/*
 * Writes small INI files into a temporary folder and reads them back as whole sections and as
 * single values. A section comes back as lines that each end in a NUL, with one more NUL after the
 * last; a value comes back as one string, or as the given default when it is not found. Both calls
 * fill a buffer of the caller's size and return the length without the final NUL.
 */
#include "platform/os/Profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ProfileTest : public ::testing::Test {
protected:
    // Each test gets a folder of its own; if that fails, the fatal assertion keeps the test body
    // from running.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "norvane-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::wstring Write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps the line ends as given. The stream is a temporary, so the file is
        // flushed and closed before its path is returned.
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).wstring();
    }

    // UTF-16LE with the byte-order mark, as the shipped files are.
    std::wstring WriteUtf16(const std::string& name, const std::u16string& text) {
        std::string bytes = "\xFF\xFE";
        // The low byte goes first: U+4E2D becomes 2D 4E. A character beyond U+FFFF is already two
        // units in the text and gives four bytes.
        for (char16_t c : text) {
            bytes.push_back(static_cast<char>(c & 0xFF));
            bytes.push_back(static_cast<char>(c >> 8));
        }
        return Write(name, bytes);
    }

    fs::path dir_;
};

// The lines of a section buffer, up to the empty one.
std::vector<std::wstring> Lines(const std::vector<wchar_t>& buffer) {
    std::vector<std::wstring> lines;
    // Each step skips a line and its NUL: in "a=1\0bb=22\0\0" p moves by 4, then by 6, and stops
    // at the last NUL. A buffer without that empty line at its end would be overrun.
    for (const wchar_t* p = buffer.data(); *p != L'\0'; p += lines.back().size() + 1)
        lines.emplace_back(p);
    return lines;
}

std::wstring String(const std::wstring& file, const std::wstring& section, const std::wstring& key,
                    std::size_t size = 256) {
    // The filler shows that the NUL checked below was written by the call and was not there
    // before.
    std::vector<wchar_t> buf(size, L'#');
    std::size_t n = profile::GetString(file, section, key, L"dflt", buf);
    EXPECT_EQ(buf[n], L'\0');
    return std::wstring(buf.data(), n);
}

}  // namespace

TEST_F(ProfileTest, Utf16FileWithCrLfTrimsAndMatchesNamesWithoutCase) {
    auto file = WriteUtf16("t.ini",
                           u"; comment\r\n[Other]\r\nSTR_A=other\r\n\r\n [ lanstr ] \r\n"
                           u"STR_A=Alpha\r\n  STR_B \t=  two words \t\r\n; note=no\r\n\r\n"
                           u"STR_HIDE\r\n=empty key\r\nSTR_C=a=b\r\nSTR_D=\U0001F600\u4e2d\r\n"
                           u"[Next]\r\nSTR_E=e\r\n");
    std::vector<wchar_t> buf(4096, L'\0');
    std::size_t n = profile::GetSection(file, L"LANSTR", buf);
    // Comments and blank lines are dropped, and blanks around names and values are trimmed. Lines
    // without "=" or without a name are still listed.
    std::vector<std::wstring> expected = {L"STR_A=Alpha", L"STR_B=two words",
                                          L"STR_HIDE",    L"=empty key",
                                          L"STR_C=a=b",   L"STR_D=\U0001F600\u4e2d"};
    EXPECT_EQ(Lines(buf), expected);
    std::size_t total = 0;
    // Each line counts with its own NUL; the one that closes the list is not counted.
    for (const auto& l : expected)
        total += l.size() + 1;
    EXPECT_EQ(n, total);

    EXPECT_EQ(String(file, L"LanStr", L"str_b"), L"two words");
    // Blanks around the key asked for are ignored, and only the first "=" splits the line, so the
    // value keeps the second.
    EXPECT_EQ(String(file, L"lanstr", L" STR_C "), L"a=b");
    EXPECT_EQ(String(file, L"OTHER", L"STR_A"), L"other");
    // A line without "=" names no key; a key of another section is not found.
    EXPECT_EQ(String(file, L"LANSTR", L"STR_HIDE"), L"dflt");
    EXPECT_EQ(String(file, L"LANSTR", L"STR_E"), L"dflt");
}

TEST_F(ProfileTest, OtherFilesAreReadInTheAnsiCodePageWithAnyLineEnd) {
    setenv("NORVANE_ANSI_CODEPAGE", "CP1252", 1);
    // No byte-order mark, so the code page applies: 0xE7 is c with cedilla in CP1252. The lines
    // end in LF, CR, CRLF and LF in turn.
    auto file = Write("a.ini",
                      "[Language]\n1033=English\r2052=Chinese\r\n1036=Fran\xE7"
                      "ais\n");
    EXPECT_EQ(String(file, L"language", L"1033"), L"English");
    EXPECT_EQ(String(file, L"Language", L"2052"), L"Chinese");
    EXPECT_EQ(String(file, L"Language", L"1036"), L"Fran\u00e7ais");
    EXPECT_EQ(String(file, L"Language", L"1049"), L"dflt");
    unsetenv("NORVANE_ANSI_CODEPAGE");
}

TEST_F(ProfileTest, FirstSectionAndFirstKeyOfARepeatedNameCount) {
    auto file = WriteUtf16("d.ini", u"[S]\r\nK=1\r\nk=2\r\n[s]\r\nK=3\r\nX=4\r\n");
    EXPECT_EQ(String(file, L"S", L"K"), L"1");
    // X stands only in the second [s], which is not merged with the first.
    EXPECT_EQ(String(file, L"S", L"X"), L"dflt");
    std::vector<wchar_t> buf(64, L'\0');
    profile::GetSection(file, L"S", buf);
    // The whole section keeps both lines of the repeated key; only the lookup of a single key
    // settles on the first.
    EXPECT_EQ(Lines(buf), (std::vector<std::wstring>{L"K=1", L"k=2"}));
}

TEST_F(ProfileTest, MissingFileOrSectionGivesNoLinesAndTheDefault) {
    auto file = WriteUtf16("m.ini", u"[A]\r\nK=V\r\n");
    for (const auto& [f, s] : {std::pair{dir_.wstring() + L"/none.ini", std::wstring(L"A")},
                               std::pair{file, std::wstring(L"B")}}) {
        std::vector<wchar_t> buf(8, L'#');
        EXPECT_EQ(profile::GetSection(f, s, buf), 0u);
        EXPECT_EQ(buf[0], L'\0');
        EXPECT_EQ(buf[1], L'\0');
        EXPECT_EQ(String(f, s, L"K"), L"dflt");
    }
}

TEST_F(ProfileTest, SectionThatDoesNotFitIsCutAndEndsWithTwoNuls) {
    auto file = WriteUtf16("c.ini", u"[S]\r\na=1\r\nbb=22\r\n");
    // "a=1\0bb=22\0" is 10 characters; with the final NUL it needs 11.
    struct Case {
        std::size_t size;
        std::size_t result;
        std::vector<std::wstring> lines;
    };
    // Text that does not fit is cut to the size less two, leaving room for two NULs. With size 10
    // that is 8 characters, "a=1\0bb=2"; with 6 it is "a=1\0", with 4 "a=" and with 2 nothing.
    // With size 11 all 10 characters fit and the closing NUL takes the last place.
    for (const Case& c : {Case{11, 10, {L"a=1", L"bb=22"}}, Case{10, 8, {L"a=1", L"bb=2"}},
                          Case{6, 4, {L"a=1"}}, Case{4, 2, {L"a="}}, Case{2, 0, {}}}) {
        std::vector<wchar_t> buf(c.size, L'#');
        EXPECT_EQ(profile::GetSection(file, L"S", buf), c.result) << c.size;
        EXPECT_EQ(buf[c.size - 1], L'\0');
        EXPECT_EQ(buf[c.size - 2], L'\0');
        EXPECT_EQ(Lines(buf), c.lines) << c.size;
    }
}

TEST_F(ProfileTest, StringIsCutToTheBufferLessOne) {
    std::u16string longValue(300, u'x');
    auto file = WriteUtf16("l.ini", u"[S]\r\nK=" + longValue + u"\r\n");
    EXPECT_EQ(String(file, L"S", L"K"), std::wstring(255, L'x'));
    EXPECT_EQ(String(file, L"S", L"K", 4), L"xxx");
    // The default is cut in the same way: 3 characters hold "df" and the NUL.
    EXPECT_EQ(String(file, L"S", L"missing", 3), L"df");
}

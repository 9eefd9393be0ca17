#include "platform/os/SysInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

// Whatever follows "." or "@" does not count, and "-" works like "_". A bare "pt" gets the id of
// pt_PT, ar_MA shares that of ar_SA, and a name without a match gives 0.
TEST(SysInfo, LocaleNamesMapToWindowsLanguageIds) {
    struct Case {
        const char* locale;
        std::uint16_t id;
    } cases[] = {
        {"en_US.UTF-8", 1033}, {"zh_CN.UTF-8", 2052}, {"zh_TW", 1028},
        {"nl_NL.UTF-8", 1043}, {"fr_FR@euro", 1036},  {"de_DE", 1031},
        {"it_IT", 1040},       {"ja_JP.eucJP", 1041}, {"es_ES", 3082},
        {"pt_PT", 2070},       {"pt_BR", 1046},       {"ko_KR", 1042},
        {"ar_SA", 1025},       {"ar_MA", 1025},       {"ru_RU", 1049},
        {"pt", 2070},          {"zh-CN", 2052},       {"C", 0},
        {"POSIX", 0},          {"xx_YY", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sysinfo::LanguageIdFromLocale(c.locale), c.id) << c.locale;
}

TEST(SysInfo, UILanguageFollowsTheFirstSetVariable) {
    setenv("LANGUAGE", "de:en", 1);
    setenv("LANG", "fr_FR.UTF-8", 1);
    // The first entry of the list "de:en" wins over LANG.
    EXPECT_EQ(sysinfo::UserDefaultUILanguage(), 1031);
    unsetenv("LANGUAGE");
    // Values inherited from the caller's environment could otherwise be used before LANG.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    EXPECT_EQ(sysinfo::UserDefaultUILanguage(), 1036);
    setenv("LANG", "C.UTF-8", 1);
    // "C" maps to no language id, so the result falls back to 1033, the id of en_US.
    EXPECT_EQ(sysinfo::UserDefaultUILanguage(), 1033);
}

TEST(SysInfo, MachineNamesMapToArchitectures) {
    EXPECT_EQ(sysinfo::ArchitectureFromMachine("x86_64"), sysinfo::kArchAmd64);
    EXPECT_EQ(sysinfo::ArchitectureFromMachine("ia64"), sysinfo::kArchIa64);
    EXPECT_EQ(sysinfo::ArchitectureFromMachine("aarch64"), sysinfo::kArchArm64);
    EXPECT_EQ(sysinfo::ArchitectureFromMachine("i686"), 0);
}

TEST(SysInfo, ProgramFilesFolderHonoursTheSetting) {
    const std::wstring here = std::filesystem::current_path().wstring();
    const struct {
        const char* setting;
        std::wstring folder;
    } cases[] = {
        {"/tmp/pf//", L"/tmp/pf"},
        {"/", L"/"},
        // Relative: against the current folder, whole and without dot steps.
        {"pf", here + L"/pf"},
        {"./a/../pf/", here + L"/pf"},
    };
    for (const auto& c : cases) {
        setenv("NORVANE_PROGRAM_FILES", c.setting, 1);
        EXPECT_EQ(sysinfo::ProgramFilesFolder(), c.folder) << c.setting;
    }
    unsetenv("NORVANE_PROGRAM_FILES");
    EXPECT_EQ(sysinfo::ProgramFilesFolder(), geteuid() == 0 ? L"/opt" : std::wstring());
}

TEST(SysInfo, FreeSpaceOfAMissingPathIsThatOfItsNearestFolder) {
    auto here = sysinfo::FreeDiskBytes(L"/tmp");
    auto missing = sysinfo::FreeDiskBytes(L"/tmp/no/such/folder/here");
    ASSERT_TRUE(here);
    ASSERT_TRUE(missing);
    // Other processes write meanwhile; the same volume stays within a few MiB.
    EXPECT_NEAR(static_cast<double>(*here), static_cast<double>(*missing), 64.0 * 1024 * 1024);
    EXPECT_FALSE(sysinfo::FreeDiskBytes(L""));
}

TEST(SysInfo, OsProductNameIsPrettyNameWithinTheLimit) {
    auto file = std::filesystem::temp_directory_path() / "norvane-os-release";
    { std::ofstream(file) << "NAME=Debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"; }
    setenv("NORVANE_OS_RELEASE", file.c_str(), 1);
    EXPECT_EQ(sysinfo::OsProductName(), L"Debian GNU/Linux 12 (bookworm)");
    // The name has 30 characters. One over the limit is left out altogether, not cut to 10.
    EXPECT_EQ(sysinfo::OsProductName(10), L"");  // does not fit
    setenv("NORVANE_OS_RELEASE", "/nonexistent", 1);
    EXPECT_EQ(sysinfo::OsProductName(), L"");
    unsetenv("NORVANE_OS_RELEASE");
    std::filesystem::remove(file);
}

#include "common/SystemUtils.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/os/Utf8.h"

namespace {

std::wstring BuiltBinary(const char* name) {
    const char* dir = std::getenv("NORVANE_BIN_DIR");
    return pathconv::FromNative(std::string(dir ? dir : NORVANE_BUILD_BIN_DIR) + "/" + name);
}

}  // namespace

TEST(SystemUtils, FileNameFromPath) {
    EXPECT_EQ(GetFileNameFromPath(L"/opt/norvane/setup.bin"), L"setup.bin");
    EXPECT_EQ(GetFileNameFromPath(L"setup.bin"), L"setup.bin");
    EXPECT_EQ(GetFileNameFromPath(L"/opt/norvane/"), L"");
    EXPECT_EQ(GetFileNameFromPath(L""), L"");
    // A backslash is an ordinary file-name character here.
    EXPECT_EQ(GetFileNameFromPath(L"/tmp/a\\b"), L"a\\b");
}

TEST(SystemUtils, DataFolderIsProgramFilesNorvaneDownAndTheBaseName) {
    setenv("NORVANE_PROGRAM_FILES", "/tmp/pf", 1);
    // The folder comes back with a "/" added, which lets the data folder be built by plain
    // joining.
    EXPECT_EQ(GetProgramFilesFolder(), L"/tmp/pf/");
    // The test binary is named "common_test": no dot keeps the whole name.
    EXPECT_EQ(GetDataFolder(), L"/tmp/pf/norvane_down/common_test/");
    unsetenv("NORVANE_PROGRAM_FILES");
}

TEST(SystemUtils, BaseNameCutsOnlyTheLastExtension) {
    // The rule is on the executable's own name, so run a copy named with two dots.
    auto dir = std::filesystem::temp_directory_path() / "norvane-basename";
    // The folder name is fixed, so an interrupted run may have left it behind. Both this call and
    // the copy accept what is already there.
    std::filesystem::create_directories(dir);
    auto copy = dir / "Setup.v2.run";
    std::filesystem::copy_file("/proc/self/exe", copy,
                               std::filesystem::copy_options::overwrite_existing);
    // The filter limits the copy to the printing test. Without it the copy would run this test too
    // and start itself again.
    std::string cmd =
        copy.string() + " --gtest_filter=SystemUtils.PrintBaseName > " + (dir / "out").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "out");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The brackets pin both ends of the name: "Setup.v2.run" loses ".run" and keeps ".v2".
    EXPECT_NE(all.find("base=[Setup.v2]"), std::string::npos) << all;
    std::filesystem::remove_all(dir);
}

TEST(SystemUtils, PrintBaseName) {
    // Asserts nothing by itself. The exact form of this line is what
    // BaseNameCutsOnlyTheLastExtension searches for.
    std::printf("base=[%s]\n", pathconv::ToNative(GetModuleBaseName()).c_str());
}

TEST(SystemUtils, DiskFreeSpaceIsWholeMebibytes) {
    // A negative start value cannot be a real result, so the check below proves that the call
    // wrote one.
    int mb = -7;
    ASSERT_TRUE(GetDiskFreeSpaceMB(L"/tmp", mb));
    EXPECT_GE(mb, 0);
    int untouched = -7;
    EXPECT_FALSE(GetDiskFreeSpaceMB(L"", untouched));
    EXPECT_EQ(untouched, -7);
}

// Network and FUSE file systems report free space past 2 PiB, whose count of mebibytes
// does not fit an int: it stops at the largest int rather than wrapping to 0 or below. A
// tmpfs of 3 PiB, mounted in a mount namespace of the child's own, reports such a size.
TEST(SystemUtils, DiskFreeSpacePastTwoPebibytesIsClampedNotWrapped) {
    char tmpl[] = "/tmp/norvane-bigfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string mountPoint = tmpl;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=3P") != 0)
            _exit(77);
        int mb = -7;
        if (!GetDiskFreeSpaceMB(pathconv::FromNative(mountPoint), mb))
            _exit(1);
        _exit(mb == std::numeric_limits<int>::max() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::filesystem::remove(mountPoint);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemUtils, FileVersionOfTheDownloaderAndOfAPlainBinary) {
    EXPECT_EQ(GetFileVersion(BuiltBinary("norvane-setup")), NORVANE_EXPECTED_FILE_VERSION);
    // No version information and no file at all give the same empty result, so a caller cannot
    // tell them apart.
    EXPECT_EQ(GetFileVersion(L"/bin/true"), L"");
    EXPECT_EQ(GetFileVersion(L"/nonexistent"), L"");
}

TEST(SystemUtils, FileExistsOnlyForReadableFiles) {
    auto file = std::filesystem::temp_directory_path() / "norvane-exists";
    std::ofstream(file) << "x";
    EXPECT_TRUE(IsFileExist(file.wstring()));
    // A folder exists but does not count as a file.
    EXPECT_FALSE(IsFileExist(std::filesystem::temp_directory_path().wstring()));
    EXPECT_FALSE(IsFileExist(L"/nonexistent/file"));
    std::filesystem::remove(file);
}

TEST(SystemUtils, SplitUrl) {
    struct Case {
        const wchar_t* url;
        bool ok;
        const wchar_t* host;
        const wchar_t* path;
    } cases[] = {
        {L"https://dl.norvane.com/files/setup.exe?x=1", true, L"dl.norvane.com",
         L"files/setup.exe?x=1"},
        {L"http://host:8080/a/b", true, L"host:8080", L"a/b"},
        {L"http://host/", true, L"host", L""},
        {L"http://host", false, L"host", L"(unchanged)"},
        {L"ftp://host/file", true, L"(unchanged)", L"(unchanged)"},
        // A scheme inside the query is no scheme: the text is not split at all.
        {L"x?u=https://evil:444/p", true, L"(unchanged)", L"(unchanged)"},
        {L"ftp://host/?next=http://evil/p", true, L"(unchanged)", L"(unchanged)"},
    };
    for (const auto& c : cases) {
        std::wstring host = L"(unchanged)", path = L"(unchanged)";
        EXPECT_EQ(SplitUrl(c.url, host, path), c.ok) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(SystemUtils, Is64BitFollowsTheMachine) {
#if defined(__x86_64__)
    EXPECT_TRUE(Is64BitOS());
#elif defined(__aarch64__)
    // A 64-bit ARM machine counts as not 64-bit here, so the answer is about x86-64 and not about
    // pointer size.
    EXPECT_FALSE(Is64BitOS());
#endif
}

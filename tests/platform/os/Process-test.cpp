#include "platform/os/Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Process, ArgumentsReachTheChildIntactWithoutAShell) {
    auto out = std::filesystem::temp_directory_path() / "norvane-process-args";
    std::filesystem::remove(out);
    auto pid =
        process::Spawn(L"/bin/sh", {L"-c", L"printf '%s\\n' \"$@\" > \"$0\"", out.wstring(), L"a b",
                                    L"\"quoted\"", L"-dash", L"$HOME;rm", L"\u00e9"});
    ASSERT_TRUE(pid);
    EXPECT_EQ(process::Wait(*pid), 0);
    EXPECT_EQ(ReadAll(out), "a b\n\"quoted\"\n-dash\n$HOME;rm\n\xC3\xA9\n");
    std::filesystem::remove(out);
}

TEST(Process, WorkingFolderAndPathSearch) {
    auto out = std::filesystem::temp_directory_path() / "norvane-process-cwd";
    process::SpawnOptions options;
    options.searchPath = true;
    options.workingDirectory = L"/usr";
    auto pid = process::Spawn(L"sh", {L"-c", L"pwd > \"$0\"; exit 3", out.wstring()}, options);
    ASSERT_TRUE(pid);
    EXPECT_EQ(process::Wait(*pid), 3);
    EXPECT_EQ(ReadAll(out), "/usr\n");
    std::filesystem::remove(out);
}

TEST(Process, AProgramThatCannotStartIsReported) {
    errno = 0;
    EXPECT_FALSE(process::Spawn(L"/nonexistent/program", {}));
    EXPECT_EQ(errno, ENOENT);
    process::SpawnOptions options;
    options.workingDirectory = L"/nonexistent-folder";
    EXPECT_FALSE(process::Spawn(L"/bin/true", {}, options));
}

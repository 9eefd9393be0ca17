#include "common/ProcessUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/os/Process.h"
#include "platform/os/Utf8.h"

namespace fs = std::filesystem;

namespace {

class ProcessUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "norvane-procutil-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Stops and reaps the children before their executables are removed, so no sleeper
        // outlives its test.
        for (int pid : children_) {
            process::Kill(pid);
            process::Wait(pid);
        }
        fs::remove_all(dir_);
        unsetenv("NORVANE_ARGV_RECORD");
        unsetenv("NORVANE_ARGV_DELAY_MS");
    }

    // A copy of `source` in the test folder under `name`.
    fs::path Copy(const fs::path& source, const std::string& name) {
        // copy_file throws if the target exists, so a name can be copied only once per test. The
        // owner's execute right is set explicitly because the copy is going to be started.
        fs::path p = dir_ / name;
        fs::copy_file(source, p);
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    // Starts a sleeper whose executable file is called `name`.
    int StartSleeper(const std::string& name) {
        fs::path exe = dir_ / name;
        // A second sleeper of the same name reuses the file, as copying again would throw.
        if (!fs::exists(exe))
            Copy("/bin/sleep", name);
        auto pid = process::Spawn(exe.wstring(), {L"60"});
        // Returns -1 on failure, so callers check for an id above 0 before they use it.
        if (!pid)
            return -1;
        children_.push_back(*pid);
        return *pid;
    }

    // The argument vector the recorder wrote, once it has written it.
    std::vector<std::string> Record(const fs::path& file) {
        // A NUL ends each argument, the last one included: "a\0b\0" gives two. That keeps blanks,
        // quotes and empty arguments apart without any escaping. A missing file gives an empty
        // list.
        std::ifstream in(file, std::ios::binary);
        std::string all(std::istreambuf_iterator<char>(in), {});
        std::vector<std::string> args;
        for (std::size_t pos = 0; pos < all.size();) {
            std::size_t end = all.find('\0', pos);
            args.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        return args;
    }

    // The lookup searches the processes of the whole machine, so the test's own process id goes
    // into the name to keep parallel runs from finding each other's sleepers.
    std::wstring Unique(const std::wstring& stem) {
        return stem + std::to_wstring(getpid()) + L".exe";
    }

    fs::path dir_;
    std::vector<int> children_;
};

std::string Narrow(const std::wstring& w) {
    return pathconv::ToNative(w);
}

}  // namespace

TEST_F(ProcessUtilsTest, FindsARunningProcessByItsExactExecutableNameAndStopsIt) {
    const std::wstring name = Unique(L"AstrelForAndroid-");
    int pid = StartSleeper(Narrow(name));
    ASSERT_GT(pid, 0);

    std::uint32_t found = 0;
    ASSERT_TRUE(FindProcessByName(name, found));
    EXPECT_EQ(found, static_cast<std::uint32_t>(pid));

    // The comparison is whole and case-sensitive; a miss leaves the output untouched.
    std::wstring lower = name;
    for (auto& c : lower)
        c = static_cast<wchar_t>(std::towlower(c));
    std::uint32_t untouched = 4242;
    EXPECT_FALSE(FindProcessByName(lower, untouched));
    // The name without its last four characters, ".exe", shows that a prefix is not enough.
    EXPECT_FALSE(FindProcessByName(name.substr(0, name.size() - 4), untouched));
    EXPECT_FALSE(FindProcessByName(L"", untouched));
    EXPECT_EQ(untouched, 4242u);

    EXPECT_TRUE(KillProcessById(found));
    // 128 plus the signal number is the result for a child ended by a signal, here 128 + 9 = 137.
    // The wait also reaps the child, so its id is gone before the checks below.
    EXPECT_EQ(process::Wait(pid), 128 + SIGKILL);
    // The child is already reaped, and its id could pass to some other process. TearDown must not
    // kill it again.
    children_.clear();
    EXPECT_FALSE(FindProcessByName(name, untouched));
    // The id is gone now.
    EXPECT_FALSE(KillProcessById(found));
    // Id 0 has to be refused: for POSIX kill it means the caller's whole process group, which
    // includes this test.
    EXPECT_FALSE(KillProcessById(0));
}

TEST_F(ProcessUtilsTest, OfTwoProcessesWithOneNameTheFirstListedIsFound) {
    const std::wstring name = Unique(L"Twin-");
    int a = StartSleeper(Narrow(name));
    int b = StartSleeper(Narrow(name));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    std::uint32_t found = 0;
    ASSERT_TRUE(FindProcessByName(name, found));
    // The list runs in ascending id order.
    EXPECT_EQ(found, static_cast<std::uint32_t>(std::min(a, b)));
}

TEST_F(ProcessUtilsTest, NamesLongerThanTheKernelsCommandNameMatchWhole) {
    const std::wstring name =
        Unique(L"A very long product executable name well past sixty-three characters ");
    // Makes sure the name really exceeds the longer of the two lengths tried below, otherwise the
    // prefixes would prove nothing.
    ASSERT_GT(name.size(), 63u);
    int pid = StartSleeper(Narrow(name));
    ASSERT_GT(pid, 0);
    std::uint32_t found = 0;
    ASSERT_TRUE(FindProcessByName(name, found));
    EXPECT_EQ(found, static_cast<std::uint32_t>(pid));
    EXPECT_FALSE(FindProcessByName(name.substr(0, 63), found));
    // Linux keeps just 15 characters of a command name, so a lookup that relied on it would accept
    // this prefix.
    EXPECT_FALSE(FindProcessByName(name.substr(0, 15), found));
}

TEST_F(ProcessUtilsTest, SilentInstallerGetsEachSwitchAsOneArgumentAndIsWaitedFor) {
    // A path with blanks, quotes, a leading "-", a non-ASCII letter and a trailing "/".
    const fs::path installer = Copy(NORVANE_ARGV_RECORDER, "-Setup \"x\" \u00e9.exe");
    const std::wstring folder = L"-Apps with \"quotes\" and 'blanks' \u00e9/";
    const std::wstring progress = (dir_ / "-temp progress").wstring() + L"/temp.progress";
    const fs::path record = dir_ / "argv";
    setenv("NORVANE_ARGV_RECORD", record.c_str(), 1);
    setenv("NORVANE_ARGV_DELAY_MS", "300", 1);

    ASSERT_TRUE(RunSilentInstaller(pathconv::FromNative(installer.string()), folder, progress));
    // Returned only after the installer exited: its record is complete already.
    const std::vector<std::string> expected = {
        installer.string(),        "/verysilent",
        "/norvane_down",           "/wait_run",
        "/path=" + Narrow(folder), "/progress=" + Narrow(progress),
    };
    EXPECT_EQ(Record(record), expected);
}

TEST_F(ProcessUtilsTest, ADownloadedInstallerWithoutExecutePermissionStillRuns) {
    const fs::path installer = Copy(NORVANE_ARGV_RECORDER, "norvane-download.exe");
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
    const fs::path record = dir_ / "argv";
    setenv("NORVANE_ARGV_RECORD", record.c_str(), 1);
    ASSERT_TRUE(RunSilentInstaller(installer.wstring(), L"/opt/x/", (dir_ / "p").wstring()));
    EXPECT_EQ(Record(record).size(), 6u);
    EXPECT_EQ(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(ProcessUtilsTest, SilentInstallerThatCannotStartIsReported) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunSilentInstaller((dir_ / "missing.exe").wstring(), L"/opt/", L"/tmp/p"));
    const fs::path notExecutable = dir_ / "plain.exe";
    // This file exists but has neither a program's content nor the execute right, which is a
    // different failure from the missing file above.
    std::ofstream(notExecutable) << "not a program";
    EXPECT_FALSE(RunSilentInstaller(notExecutable.wstring(), L"/opt/", L"/tmp/p"));
    // The failure has to come back promptly and not after a long wait for an installer that never
    // ran.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST_F(ProcessUtilsTest, RunProgramStartsTheProductEitherWay) {
    const fs::path program = Copy(NORVANE_ARGV_RECORDER, "Astrel For Android.exe");
    for (bool asAdmin : {true, false}) {
        // Each round has its own record file, so the second cannot pass on what the first one
        // wrote.
        const fs::path record = dir_ / (asAdmin ? "admin" : "user");
        setenv("NORVANE_ARGV_RECORD", record.c_str(), 1);
        RunProgram(program.wstring(), asAdmin);
        // It does not wait; the record appears once the program has run.
        for (int i = 0; i < 600 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The only argument is the program path, so starting as administrator must not leave a
        // helper's own arguments in the list.
        EXPECT_EQ(Record(record), std::vector<std::string>{program.string()}) << asAdmin;
    }
    // A program that cannot start is only logged.
    RunProgram((dir_ / "missing.exe").wstring(), true);
}

// The installer checked is the installer started: a file renamed onto its path after it was
// opened (and checked through that descriptor) does not run, and the argument vector is
// the one of the silent run, the path as argv[0].
TEST_F(ProcessUtilsTest, SilentInstallerRunsTheFileOpenedNotOneSwappedInAfterwards) {
    const fs::path installer = Copy(NORVANE_ARGV_RECORDER, "norvane-download.exe");
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path intruder = dir_ / "intruder";
    std::ofstream(intruder) << "#!/bin/sh\ntouch \"" << (dir_ / "intruder-ran").string() << "\"\n";
    fs::permissions(intruder, fs::perms::owner_all);
    const fs::path record = dir_ / "argv";
    setenv("NORVANE_ARGV_RECORD", record.c_str(), 1);

    const process::ProgramFile opened(installer.wstring());
    ASSERT_TRUE(opened.IsOpen());
    fs::rename(intruder, installer);
    const std::wstring progress = (dir_ / "temp.progress").wstring();
    ASSERT_TRUE(RunSilentInstaller(opened, L"/opt/x/", progress));
    EXPECT_FALSE(fs::exists(dir_ / "intruder-ran"));
    const std::vector<std::string> expected = {
        installer.string(), "/verysilent",   "/norvane_down",
        "/wait_run",        "/path=/opt/x/", "/progress=" + Narrow(progress),
    };
    EXPECT_EQ(Record(record), expected);
}

// A product that is a script runs as its interpreter, and one started through a link runs
// as the link's target: both are still found by the name they were started by. A process
// that merely names such a file in its arguments is not.
TEST_F(ProcessUtilsTest, ScriptsAndLinksAreFoundByTheNameTheyWereStartedBy) {
    const fs::path sleeper = Copy(NORVANE_ARGV_RECORDER, "sleeper");
    setenv("NORVANE_ARGV_DELAY_MS", "60000", 1);
    struct Case {
        const char* what;
        std::wstring name;
        std::function<fs::path(const fs::path&)> make;  // the program to start under `name`
        std::vector<std::wstring> args;
        bool found;
    };
    const Case cases[] = {
        {"a script",
         Unique(L"ScriptProduct-"),
         [&](const fs::path& p) {
             std::ofstream(p) << "#!" << sleeper.string() << "\n";
             fs::permissions(p, fs::perms::owner_all);
             return p;
         },
         {},
         true},
        {"a link to another program",
         Unique(L"LinkedProduct-"),
         [&](const fs::path& p) {
             fs::create_symlink(sleeper, p);
             return p;
         },
         {},
         true},
        {"a data file in another program's arguments",
         Unique(L"DataFile-"),
         [&](const fs::path& p) {
             std::ofstream(p) << "not a script\n";
             return sleeper;
         },
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path named = dir_ / Narrow(c.name);
        const fs::path program = c.make(named);
        std::vector<std::wstring> args = c.args;
        if (program != named)
            args.push_back(named.wstring());
        auto pid = process::Spawn(program.wstring(), args);
        ASSERT_TRUE(pid);
        children_.push_back(*pid);
        // The list shows the child once exec has replaced the forked copy of this test.
        auto listed = [&] {
            auto list = process::List();
            return list && std::any_of(list->begin(), list->end(), [&](const auto& e) {
                       return e.id == *pid && e.exeFile == L"sleeper";
                   });
        };
        for (int i = 0; i < 2000 && !listed(); ++i)
            std::this_thread::yield();
        ASSERT_TRUE(listed());
        std::uint32_t found = 0;
        EXPECT_EQ(FindProcessByName(c.name, found), c.found);
        if (c.found) {
            EXPECT_EQ(found, static_cast<std::uint32_t>(*pid));
        }
    }
}

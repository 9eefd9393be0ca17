#include "platform/os/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
    // A file left by an earlier run must not pass for this child's output.
    std::filesystem::remove(out);
    // After -c and the script, sh takes the next argument as $0, here the output file, and the
    // rest as "$@", which printf writes one to a line. Blanks, quotes and $HOME;rm must arrive as
    // they are, and the wide e acute as the UTF-8 bytes C3 A9.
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
    // The bare name "sh" needs the path search. The output path is absolute, so the changed
    // working folder does not affect it, and status 3 shows that Wait passes on the child's own
    // exit code.
    auto pid = process::Spawn(L"sh", {L"-c", L"pwd > \"$0\"; exit 3", out.wstring()}, options);
    ASSERT_TRUE(pid);
    EXPECT_EQ(process::Wait(*pid), 3);
    EXPECT_EQ(ReadAll(out), "/usr\n");
    std::filesystem::remove(out);
}

TEST(Process, AProgramThatCannotStartIsReported) {
    // Cleared first, so that ENOENT can only come from the call below.
    errno = 0;
    EXPECT_FALSE(process::Spawn(L"/nonexistent/program", {}));
    EXPECT_EQ(errno, ENOENT);
    process::SpawnOptions options;
    options.workingDirectory = L"/nonexistent-folder";
    // The program exists but the folder does not; this too is reported by Spawn itself, not
    // through the child's exit status.
    EXPECT_FALSE(process::Spawn(L"/bin/true", {}, options));
}

namespace {

// A copy of sleep under a name of our own, so that the process list shows that name.
class NamedSleeper {
public:
    explicit NamedSleeper(const std::string& name) {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "norvane-proclist-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so dir_ is taken from tmpl afterwards. On
        // failure dir_ stays empty, and the destructor then removes nothing.
        if (mkdtemp(tmpl.data()) == nullptr)
            return;
        dir_ = tmpl;
        path_ = dir_ / name;
        std::filesystem::copy_file("/bin/sleep", path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ~NamedSleeper() {
        // Stops a child that a failed test left asleep. Once it is reaped, its id may belong to
        // another process, so it must not be signalled or waited for again.
        if (pid_ > 0 && !reaped_) {
            process::Kill(pid_);
            process::Wait(pid_);
        }
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    int Start() {
        auto pid = process::Spawn(path_.wstring(), {L"60"});
        pid_ = pid.value_or(-1);
        return pid_;
    }
    std::optional<int> Reap() {
        reaped_ = true;
        return process::Wait(pid_);
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    int pid_ = -1;
    bool reaped_ = false;
};

// Gives no value both when the list cannot be had and when the id is not in it.
std::optional<std::wstring> ListedName(int pid) {
    auto list = process::List();
    if (!list)
        return std::nullopt;
    for (const auto& e : *list) {
        if (e.id == pid)
            return e.exeFile;
    }
    return std::nullopt;
}

}  // namespace

TEST(ProcessList, ShowsTheWholeExecutableNameAndKillStopsTheProcess) {
    // Longer than the 15 bytes of the kernel's command name, with blanks and dots.
    const std::string name = "Norvane Test Sleeper " + std::to_string(getpid()) + ".exe";
    NamedSleeper sleeper(name);
    int pid = sleeper.Start();
    ASSERT_GT(pid, 0);
    // Widening the name character by character is enough because it is plain ASCII.
    EXPECT_EQ(ListedName(pid), std::optional<std::wstring>(std::wstring(name.begin(), name.end())));
    auto list = process::List();
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                               [](const auto& a, const auto& b) { return a.id < b.id; }));
    EXPECT_EQ(ListedName(getpid()).value_or(L"").find(L"platform_os_test"), 0u);

    EXPECT_TRUE(process::Kill(pid));
    // Killed but not yet reaped, the process is a zombie and has no name to list.
    bool gone = false;
    // Looks up to 200 times, 50 ms apart, so it gives up after about 10 seconds.
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !ListedName(pid).has_value();
        if (!gone)
            usleep(50 * 1000);
    }
    EXPECT_TRUE(gone);
    // Death by a signal is reported as 128 plus the signal's number. The zombie keeps its id until
    // this call, so the Kill after it finds no such process.
    EXPECT_EQ(sleeper.Reap(), 128 + SIGKILL);
    EXPECT_FALSE(process::Kill(pid));
}

TEST(ProcessList, KillRefusesIdsThatNameAProcessGroup) {
    // kill(0) would signal this very test's process group.
    EXPECT_FALSE(process::Kill(0));
}

TEST(Process, TheChildInheritsOnlyTheStandardStreams) {
    // A descriptor of ours without close-on-exec must not reach the child, on either path.
    // A high number, so that the listing's own descriptors cannot be mistaken for it.
    int fd = dup2(open("/dev/null", O_RDONLY), 57);
    ASSERT_EQ(fd, 57);
    auto out = std::filesystem::temp_directory_path() / "norvane-process-fds";
    // The two rounds differ only in the working folder, which, as the labels below say, decides
    // between the spawn and the fork path.
    for (bool viaFork : {false, true}) {
        process::SpawnOptions options;
        if (viaFork)
            options.workingDirectory = L"/";
        // The shell hands its descriptors on to ls, so a leaked 57 would show up in the listing.
        auto pid = process::Spawn(L"/bin/sh", {L"-c", L"ls /proc/self/fd > \"$0\"", out.wstring()},
                                  options);
        ASSERT_TRUE(pid);
        EXPECT_EQ(process::Wait(*pid), 0);
        std::string listed = ReadAll(out);
        EXPECT_EQ(listed.find(std::to_string(fd) + "\n"), std::string::npos)
            << (viaFork ? "fork: " : "spawn: ") << listed;
    }
    close(fd);
    std::filesystem::remove(out);
}

namespace {

// The mask of "SigBlk:" or "SigIgn:" in a /proc/PID/status text; -1 when absent.
long long StatusMask(const std::string& status, const std::string& field) {
    const std::size_t at = status.find(field + ":");
    if (at == std::string::npos)
        return -1;
    return std::stoll(status.substr(at + field.size() + 1), nullptr, 16);
}

}  // namespace

// A thread that blocks SIGTERM and SIGUSR1 while the process ignores SIGINT starts a child:
// the child must neither inherit the blocks nor the ignored signal, on each way of starting.
TEST(Process, ChildrenStartWithNoSignalBlockedOrIgnored) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "norvane-process-sig-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const process::ProgramFile cp(L"/bin/cp");
    ASSERT_TRUE(cp.IsOpen());

    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &before), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);

    struct Case {
        const char* what;
        std::function<std::optional<int>(const std::wstring& out)> start;
    };
    const Case cases[] = {
        {"posix_spawn",
         [](const std::wstring& out) {
             return process::Spawn(L"/bin/cp", {L"/proc/self/status", out});
         }},
        {"fork and exec (a working folder)",
         [](const std::wstring& out) {
             process::SpawnOptions options;
             options.workingDirectory = L"/";
             return process::Spawn(L"/bin/cp", {L"/proc/self/status", out}, options);
         }},
        {"an opened program file",
         [&](const std::wstring& out) {
             return process::Spawn(cp, {L"/proc/self/status", out});
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path out = dir / ("status" + std::to_string(n++));
        auto pid = c.start(out.wstring());
        ASSERT_TRUE(pid) << c.what;
        EXPECT_EQ(process::Wait(*pid), 0) << c.what;
        const std::string status = ReadAll(out);
        EXPECT_EQ(StatusMask(status, "SigBlk"), 0) << c.what << "\n" << status;
        // Signals 1 to 31 only: the C library's own (32 and 33) are its business, and its
        // posix_spawn leaves them ignored in every child.
        EXPECT_EQ(StatusMask(status, "SigIgn") & 0x7fffffffLL, 0) << c.what << "\n" << status;
    }

    sigaction(SIGINT, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    fs::remove_all(dir);
}

// The opened file is what starts, with the path as its argv[0]; a file renamed onto the
// path afterwards is not. For a script too, whose interpreter reads it through the
// descriptor.
TEST(Process, AnOpenedProgramFileStartsThatFileWhateverItsPathNamesLater) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "norvane-process-exact-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    auto script = [&](const char* name, const std::string& says) {
        const fs::path p = dir / name;
        std::ofstream(p) << "#!/bin/sh\nprintf '%s|%s' '" << says << "' \"$1\" > \"" << dir.string()
                         << "/ran\"\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    };
    const fs::path program = script("program", "opened");
    const fs::path swapped = script("swapped", "swapped");

    const process::ProgramFile file(program.wstring());
    ASSERT_TRUE(file.IsOpen());
    fs::rename(swapped, program);
    auto pid = process::Spawn(file, {L"arg"});
    ASSERT_TRUE(pid);
    EXPECT_EQ(process::Wait(*pid), 0);
    EXPECT_EQ(ReadAll(dir / "ran"), "opened|arg");

    // A binary gets the path as its argv[0]: sh -c without arguments reports it as $0.
    const process::ProgramFile sh(L"/bin/sh");
    ASSERT_TRUE(sh.IsOpen());
    pid = process::Spawn(sh, {L"-c", L"printf '%s' \"$0\" > '" + (dir / "zero").wstring() + L"'"});
    ASSERT_TRUE(pid);
    EXPECT_EQ(process::Wait(*pid), 0);
    EXPECT_EQ(ReadAll(dir / "zero"), "/bin/sh");

    const process::ProgramFile missing((dir / "missing").wstring());
    EXPECT_FALSE(missing.IsOpen());
    errno = 0;
    EXPECT_FALSE(process::Spawn(missing, {}));
    EXPECT_EQ(errno, EBADF);
    fs::remove_all(dir);
}

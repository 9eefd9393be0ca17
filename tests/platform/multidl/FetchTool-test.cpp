// norvane-fetch's command line: usage and help, what it refuses before downloading, the
// progress line on a terminal and on a pipe, and what a failed download leaves behind.
#include "platform/multidl/EngineTestUtil.h"
#include "platform/multidl/FaultServer.h"
#include "support/TestHttpServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>  // forkpty
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

using namespace enginetest;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int code = -1;
    std::string out;  // standard output; on a terminal, everything the terminal showed
    std::string err;  // standard error (empty on a terminal)
    double seconds = 0;
};

std::string Tool() {
    const char* bin = std::getenv("NORVANE_BIN_DIR");
    return bin == nullptr ? std::string() : std::string(bin) + "/norvane-fetch";
}

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

int WaitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The tool with its output and error going to files, as in a pipe or a log.
ToolRun RunPiped(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), Tool());
    const std::string out = dir.path("stdout"), err = dir.path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto argv = Argv(args);
    ToolRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0)
        run.code = WaitExit(pid);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
}

// The tool on a pseudo-terminal; everything it shows is read until it exits (at most two
// minutes).
ToolRun RunOnTerminal(std::vector<std::string> args) {
    args.insert(args.begin(), Tool());
    auto argv = Argv(args);
    ToolRun run;
    const auto start = std::chrono::steady_clock::now();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid < 0)
        return run;
    const auto deadline = start + std::chrono::minutes(2);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the tool has exited and the terminal has no writer
        run.out.append(buf, size_t(n));
    }
    ::close(master);
    run.code = WaitExit(pid);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class FetchToolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Tool().empty()) << "NORVANE_BIN_DIR is not set"; }
    std::string Out() const { return dir_.path("file.bin"); }
    bool SideFilesLeft() const { return fs::exists(Out() + ".tmp") || fs::exists(Out() + ".cfg"); }
    TempDir dir_;
};

TEST_F(FetchToolTest, HelpGoesToStandardOutputAndExplainsTheFilesAndExitCodes) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"-h"},
                                               {"http://127.0.0.1:1/x", "--help"},
                                               {"--connections", "8x", "-h"}}) {
        const ToolRun run = RunPiped(dir_, args);
        EXPECT_EQ(run.code, 0) << args[0];
        EXPECT_EQ(run.err, "") << args[0];
        for (const char* part : {"usage: norvane-fetch", "OUT.tmp", "OUT.cfg", "resumes",
                                 "Exit codes", "  0 ", "  1 ", "  2 ", "  3 "})
            EXPECT_NE(run.out.find(part), std::string::npos) << part << " in\n" << run.out;
    }
}

TEST_F(FetchToolTest, WrongUsageIsRefusedBeforeAnythingIsFetched) {
    testsupport::FaultServer server(RandomContent(1000, 3));
    fs::create_directories(dir_.path("folder"));
    const std::string url = server.url();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{}, "missing"},
        {{url}, "OUT is missing"},
        {{url, Out(), "extra"}, "one URL"},
        {{"--connections", "8x", url, Out()}, "8x"},
        {{"--connections", "", url, Out()}, "number"},
        {{"--connections", "0", url, Out()}, "number"},
        {{"--connections", "65", url, Out()}, "number"},
        {{"--connections", "-3", url, Out()}, "number"},
        {{url, Out(), "--connections"}, "needs a number"},
        {{"--fast", url, Out()}, "unknown option --fast"},
        {{url, dir_.path("folder")}, "is a folder"},
    };
    for (const Case& c : cases) {
        const ToolRun run = RunPiped(dir_, c.args);
        const std::string what = c.args.empty() ? "(nothing)" : c.args.back();
        EXPECT_EQ(run.code, 2) << what << ": " << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << what << ": " << run.err;
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << what;
    }
    EXPECT_EQ(server.requests(), 0);
    EXPECT_FALSE(fs::exists(Out()));
    EXPECT_FALSE(SideFilesLeft());
    EXPECT_TRUE(fs::is_empty(dir_.path("folder")));
}

TEST_F(FetchToolTest, OptionsMayStandBeforeOrAfterTheOperands) {
    const std::string content = RandomContent(3 * 1024 * 1024, 5);
    testsupport::FaultServer server(content);
    const std::vector<std::vector<std::string>> lines = {
        {"--connections", "2", server.url(), Out()},
        {server.url(), "--connections", "2", Out()},
        {server.url(), Out(), "--connections", "2"},
    };
    for (const auto& args : lines) {
        fs::remove(Out());
        server.resetCounters();
        const ToolRun run = RunPiped(dir_, args);
        ASSERT_EQ(run.code, 0) << args[0] << ": " << run.err;
        EXPECT_EQ(Sha256(ReadAll(Out())), Sha256(content)) << args[0];
        EXPECT_LE(server.maxConnections(), 2) << args[0];
        EXPECT_FALSE(SideFilesLeft());
    }
}

// A paced server keeps the download going for about three seconds.
TEST_F(FetchToolTest, TerminalShowsAProgressLineAPipeOnlyTheFinalOne) {
    const std::string content = RandomContent(1536 * 1024, 7);
    testsupport::FaultServer server(content);
    testsupport::FaultPlan plan;
    plan.bytesPerSecond = 256 * 1024;
    server.setPlan(plan);

    const ToolRun shown = RunOnTerminal({server.url(), Out(), "--connections", "2"});
    ASSERT_EQ(shown.code, 0) << shown.out;
    EXPECT_EQ(Sha256(ReadAll(Out())), Sha256(content));
    // Each update rewrites the line in place; the final line ends it.
    const size_t updates = Count(shown.out, "\rnorvane-fetch: ");
    EXPECT_GE(updates, 3u) << shown.out;
    EXPECT_LE(double(updates), shown.seconds * 5 + 2) << "more than a few updates a second";
    for (const char* part : {" of 1.5 MiB (", "%)", "/s, ", " left, ", " connections"})
        EXPECT_NE(shown.out.find(part), std::string::npos) << part << " in\n" << shown.out;
    EXPECT_NE(shown.out.find("\rnorvane-fetch: 1572864 bytes in "), std::string::npos) << shown.out;
    EXPECT_EQ(Count(shown.out, "\n"), 1u) << shown.out;

    fs::remove(Out());
    const ToolRun piped = RunPiped(dir_, {server.url(), Out(), "--connections", "2"});
    ASSERT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err.rfind("norvane-fetch: 1572864 bytes in ", 0), 0u) << piped.err;
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    EXPECT_EQ(Count(piped.err, "\n"), 1u) << piped.err;
}

TEST_F(FetchToolTest, DownloadThatFailsBeforeItsFirstByteLeavesNoSideFiles) {
    testsupport::TestHttpServer missing;
    const struct {
        const char* what;
        std::string url;
        const char* says;
    } cases[] = {
        {"closed port", "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/f",
         "cannot connect"},
        {"not found", missing.Url("/f"), "server answered HTTP 404"},
    };
    for (const auto& c : cases) {
        const ToolRun run = RunPiped(dir_, {c.url, Out()});
        EXPECT_EQ(run.code, 1) << c.what;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.what << ": " << run.err;
        EXPECT_FALSE(SideFilesLeft()) << c.what;
        EXPECT_FALSE(fs::exists(Out())) << c.what;
    }
    // A partial file from an earlier run is not this run's to remove.
    WriteAll(Out() + ".tmp", "earlier bytes");
    EXPECT_EQ(RunPiped(dir_, {cases[0].url, Out()}).code, 1);
    EXPECT_EQ(ReadAll(Out() + ".tmp"), "earlier bytes");
}

}  // namespace

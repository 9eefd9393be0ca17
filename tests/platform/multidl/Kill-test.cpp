// A process running the engine is killed at random moments and started again each time.
#include "platform/multidl/EngineTestUtil.h"
#include "platform/multidl/FaultServer.h"
#include "platform/multidl/PieceMap.h"
#include "platform/multidl/ResumeRecord.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

// POSIX leaves this declaration to the program. StartFetch passes it on so that the child gets the
// same environment as the test.
extern char** environ;

using namespace enginetest;

namespace {

// Runs the engine in a process of its own, so that SIGKILL gives it no chance to clean up.
// NORVANE_BIN_DIR must be set before the call, because a std::string can't be built from a null
// pointer; the test asserts this first.
pid_t StartFetch(const std::string& url, const std::string& out, int connections) {
    std::string bin = std::string(std::getenv("NORVANE_BIN_DIR")) + "/norvane-fetch";
    std::string n = std::to_string(connections);
    std::vector<std::string> args = {bin, url, out, "--connections", n};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args has to be filled completely first and
    // must outlive the spawn call.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// Gives the bytes the record counts as done, or 0 when no record can be decoded. With 0 the limit
// on fetched bytes becomes the whole file plus the allowance.
int64_t RecordedBytes(const std::string& cfg) {
    auto rec = multidl::ResumeRecord::decode(ReadAll(cfg));
    if (!rec)
        return 0;
    multidl::PieceMap map(rec->fileSize, rec->pieceSize);
    map.loadBitfield(rec->bitfield);
    return map.doneBytes();
}

TEST(EngineKill, ResumesAfterSigkillAtTenRandomMoments) {
    ASSERT_NE(std::getenv("NORVANE_BIN_DIR"), nullptr);
    const size_t size = 12 * 1024 * 1024;
    const int connections = 4;
    std::string content = RandomContent(size, 21);
    testsupport::FaultServer server(content);
    testsupport::FaultPlan plan;
    plan.bytesPerSecond = 384 * 1024;  // per connection: about eight seconds in all
    server.setPlan(plan);
    TempDir tmp;
    std::string out = tmp.path("file.bin");
    const int64_t pieceSize = multidl::AutoPieceSize(int64_t(size));
    // The allowance counts a run as eight pieces. Four connections and the first request together
    // may refetch five runs, or 40 pieces.
    const int64_t runBytes = pieceSize * 8;

    std::mt19937 rng(uint32_t(std::random_device{}()));
    int kills = 0;
    for (int round = 0; round < 30 && kills < 10; ++round) {
        // Read before the child starts, since the child goes on to change the record. The counters
        // are reset for the same reason: the limit below covers this round only.
        int64_t before = RecordedBytes(out + ".cfg");
        server.resetCounters();
        pid_t pid = StartFetch(server.url(), out, connections);
        // A random moment once the transfer is under way (a slow start under sanitizers
        // does not count).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server.bodyBytes() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // At 4 x 384 KiB a second, an average wait of half a second moves about 0.75 MiB. Ten
        // rounds thus take about 7.5 of the 12 MiB and usually leave work for the last run.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A killed child has not "exited" in the sense of WIFEXITED, so this branch means it ended
        // by itself before the signal.
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            break;  // finished before the kill
        }
        ++kills;
        // A restart fetches no more than what was missing plus one run per connection (the
        // first request included).
        EXPECT_LE(server.bodyBytes(), int64_t(size) - before + connections * runBytes + runBytes)
            << "round " << round;
        // Whatever the record claims is really in the partial file.
        auto rec = multidl::ResumeRecord::decode(ReadAll(out + ".cfg"));
        if (rec) {
            multidl::PieceMap map(rec->fileSize, rec->pieceSize);
            ASSERT_TRUE(map.loadBitfield(rec->bitfield));
            std::string partial = ReadAll(out + ".tmp");
            for (int64_t i = 0; i < map.pieceCount(); ++i) {
                // compare() cuts both ranges at the end of their strings, so a short last piece is
                // compared over its real length, and a partial file that ends too early gives a
                // mismatch.
                if (map.done(i)) {
                    ASSERT_EQ(partial.compare(size_t(map.pieceBegin(i)), size_t(pieceSize), content,
                                              size_t(map.pieceBegin(i)), size_t(pieceSize)),
                              0)
                        << "round " << round << " piece " << i;
                }
            }
        }
    }
    EXPECT_EQ(kills, 10);
    // The last run, left to finish.
    int64_t before = RecordedBytes(out + ".cfg");
    // Without recorded progress the last run would be a fresh download and prove nothing about
    // resuming.
    EXPECT_GT(before, 0);
    server.resetCounters();
    pid_t pid = StartFetch(server.url(), out, connections);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LE(server.bodyBytes(), int64_t(size) - before + connections * runBytes + runBytes);
    EXPECT_EQ(Sha256(ReadAll(out)), Sha256(content));
    EXPECT_FALSE(std::filesystem::exists(out + ".tmp"));
    EXPECT_FALSE(std::filesystem::exists(out + ".cfg"));
}

}  // namespace

// The engine against servers that behave as real ones do: one row per behaviour, each with
// what the download must come to, each bounded in time.
#include "platform/multidl/EngineTestUtil.h"
#include "platform/multidl/FaultServer.h"
#include "platform/multidl/MultiDownload.h"
#include "platform/multidl/PieceMap.h"
#include "platform/multidl/ResumeRecord.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace enginetest;
using multidl::result;
using testsupport::FaultPlan;
using testsupport::FaultServer;

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
const char kInterim[] =
    "HTTP/1.1 100 Continue\r\n\r\n"
    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";

struct Row {
    const char* what;
    std::function<void(FaultPlan&)> plan;
    result expected;
    const char* error = "";  // a failure's message contains this
    std::function<void(multidl::settings&)> tune = nullptr;
    std::function<void(FaultServer&, size_t size)> check = nullptr;
    size_t size = 2 * kMiB;
    int connections = 4;
};

// Faults on the first request only, the rest served well.
auto Once(std::function<void(FaultPlan&)> fault) {
    return [fault](FaultPlan& p) {
        p.skipRequests = 0;
        p.faultyRequests = 1;
        fault(p);
    };
}
auto Always(std::function<void(FaultPlan&)> fault) {
    return [fault](FaultPlan& p) {
        p.skipRequests = 0;
        p.faultyRequests = 1 << 20;
        fault(p);
    };
}
void NoRanges(FaultPlan& p) {
    p.ranges = false;
}
// Paced answers of two small pieces each: every connection asks for its next range while
// the answer ahead of it still arrives.
void Pipelined(FaultPlan& p, int faultyFrom = 1 << 20) {
    p.bytesPerSecond = 2 * kMiB;
    p.skipRequests = faultyFrom;
    p.faultyRequests = 3;
}
void SmallRequests(multidl::settings& s) {
    s.piece_size = 64 * kKiB;
    s.pieces_per_request = 2;
}
void AskedEarly(FaultServer& s, size_t) {
    EXPECT_GT(s.pipelined(), 0);
}
void AskedEarlyAndSentOnce(FaultServer& s, size_t size) {
    AskedEarly(s, size);
    EXPECT_EQ(s.bodyBytes(), int64_t(size));
}

TEST(EngineFaults, EachServerBehaviourEndsAsItShould) {
    const Row rows[] = {
        {"no ranges, reset mid-body: retried from the start", Once([](auto& p) {
             NoRanges(p);
             p.resetAfter = 100000;
         }),
         result::complete, "", nullptr,
         [](FaultServer& s, size_t) {
             ASSERT_EQ(s.requests(), 2);
             EXPECT_EQ(s.rangesAsked()[1], "");
         }},
        {"no ranges, closed mid-body: retried", Once([](auto& p) {
             NoRanges(p);
             p.finAfter = 100000;
         }),
         result::complete, "", nullptr, [](FaultServer& s, size_t) { EXPECT_EQ(s.requests(), 2); }},
        {"no ranges, stalled mid-body: dropped when idle and retried", Once([](auto& p) {
             NoRanges(p);
             p.stallAfter = 100000;
         }),
         result::complete, "", nullptr, [](FaultServer& s, size_t) { EXPECT_EQ(s.requests(), 2); }},
        {"no ranges, closed every time: fails after its tries", Always([](auto& p) {
             NoRanges(p);
             p.finAfter = 1000;
         }),
         result::failed, "closed", nullptr,
         [](FaultServer& s, size_t) { EXPECT_EQ(s.requests(), 6); }},
        {"whole file though ranges are taken, cut: the rest asked for with a range",
         Once([](auto& p) {
             p.ignoreRange = true;
             p.advertiseRanges = true;
             p.finAfter = 300000;
         }),
         result::complete, "", nullptr,
         [](FaultServer& s, size_t) {
             ASSERT_EQ(s.requests(), 2);
             // 2 MiB has pieces of 16 KiB: the last whole one before the cut.
             EXPECT_EQ(s.rangesAsked()[1], "bytes=294912-");
         }},
        {"close-delimited body",
         [](auto& p) {
             NoRanges(p);
             p.noLength = true;
         },
         result::complete},
        {"close-delimited body cut by a reset: retried, not taken as complete", Once([](auto& p) {
             NoRanges(p);
             p.noLength = true;
             p.resetAfter = 200000;
         }),
         result::complete, "", nullptr, [](FaultServer& s, size_t) { EXPECT_EQ(s.requests(), 2); }},
        {"close-delimited body, ranges taken, stalled: the rest asked for with a range",
         [](auto& p) {
             p.ignoreRange = true;
             p.advertiseRanges = true;
             p.noLength = true;
             p.skipRequests = 0;
             p.faultyRequests = 1;
             p.stallAfter = 300000;
         },
         result::complete, "", nullptr,
         [](FaultServer& s, size_t) {
             ASSERT_EQ(s.requests(), 2);
             EXPECT_EQ(s.rangesAsked()[1], "bytes=300000-");
         }},
        {"chunked body",
         [](auto& p) {
             NoRanges(p);
             p.chunked = true;
         },
         result::complete},
        {"chunked body cut before its last chunk: retried", Once([](auto& p) {
             NoRanges(p);
             p.chunked = true;
             p.finAfter = 200000;
         }),
         result::complete, "", nullptr, [](FaultServer& s, size_t) { EXPECT_EQ(s.requests(), 2); }},
        {"interim answers before each 206", [](auto& p) { p.interim = kInterim; },
         result::complete},
        {"interim answers before a chunked 200",
         [](auto& p) {
             NoRanges(p);
             p.chunked = true;
             p.interim = kInterim;
         },
         result::complete},
        {"head trickled once: dropped at its deadline and retried",
         Once([](auto& p) { p.headByteMs = 50; }), result::complete, "", nullptr,
         [](FaultServer& s, size_t) { EXPECT_GE(s.requests(), 2); }},
        {"head trickled every time: fails", Always([](auto& p) { p.headByteMs = 50; }),
         result::failed, "no response head"},
        {"head held once: retried", Once([](auto& p) { p.holdHead = true; }), result::complete},
        {"206 shorter than asked: the rest planned again",
         Once([](auto& p) { p.shortRange = 100000; }), result::complete, "", nullptr,
         [](FaultServer& s, size_t) { EXPECT_GE(s.requests(), 3); }},
        {"206 shorter than one piece, every time", Always([](auto& p) { p.shortRange = 5000; }),
         result::complete},
        {"206 running on to the end of the file", Always([](auto& p) { p.rangeToEnd = true; }),
         result::complete},
        {"relative redirect with a URL in its query",
         [](auto& p) {
             p.redirectFrom = "/file";
             p.redirectTo = "/real?from=http://x/";
         },
         result::complete, "", nullptr,
         [](FaultServer& s, size_t) {
             auto t = s.targets();
             ASSERT_GE(t.size(), 2u);
             EXPECT_EQ(t[0], "/file");
             for (size_t i = 1; i < t.size(); ++i)
                 EXPECT_EQ(t[i], "/real?from=http://x/");
         }},
        {"body slower than the low-speed limit: fails",
         [](auto& p) { p.bytesPerSecond = 8 * kKiB; }, result::failed, "slower than",
         [](auto& s) {
             s.low_speed_limit = 64 * kKiB;
             s.low_speed_time = 2;
         }},
        {"ranges asked for before the answer ahead ends", [](auto& p) { Pipelined(p); },
         result::complete, "", SmallRequests, AskedEarlyAndSentOnce},
        {"closed unannounced after an answer, the next request waiting: asked again",
         [](auto& p) {
             Pipelined(p, 4);
             p.closeAfterAnswer = true;
         },
         result::complete, "", SmallRequests, AskedEarlyAndSentOnce},
        {"wrong Content-Range on an answer asked for early: refused, asked again",
         [](auto& p) {
             Pipelined(p, 4);
             p.wrongContentRange = true;
         },
         result::complete, "", SmallRequests, AskedEarly},
        {"reset mid-body with the next request waiting: both asked again",
         [](auto& p) {
             Pipelined(p, 4);
             p.resetAfter = 10000;
         },
         result::complete, "", SmallRequests, AskedEarly},
        {"a server that drops requests sent early: asked again, and no more sent early",
         [](auto& p) {
             Pipelined(p);
             p.dropsEarlyRequests = true;
         },
         result::complete, "", SmallRequests,
         [](FaultServer& s, size_t size) {
             AskedEarly(s, size);
             // Each connection may have had one on its way when the first went unanswered.
             EXPECT_LE(s.pipelined(), 4);
         }},
        {"slow but steady body: never taken for idle",
         [](auto& p) { p.bytesPerSecond = 48 * kKiB; }, result::complete, "", nullptr,
         [](FaultServer& s, size_t) { EXPECT_EQ(s.requests(), 1); }, 150 * kKiB, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string content = RandomContent(row.size, 21);
        FaultServer server(content);
        FaultPlan plan;
        row.plan(plan);
        server.setPlan(plan);
        TempDir tmp;
        auto s = SettingsFor(tmp, "out", row.connections);
        s.time_out = 1;
        s.head_time_out = 2;
        if (row.tune)
            row.tune(s);
        boost::asio::io_context io;
        multidl::multi_download engine(io);
        RunResult r = RunEngine(engine, io, server.url(), s, std::chrono::seconds(45));
        ASSERT_EQ(r.result, row.expected) << r.error;
        if (row.expected == result::complete) {
            EXPECT_EQ(r.size, int64_t(content.size()));
            EXPECT_EQ(r.bytes, int64_t(content.size()));
            EXPECT_EQ(Sha256(ReadAll(s.data_file)), Sha256(content));
        } else {
            EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
        }
        if (row.check)
            row.check(server, content.size());
        engine.close();
    }
}

// A URL's user information never reaches the record: such a URL is refused, given at the
// start or met in a redirect.
TEST(EngineFaults, RefusesUrlsWithUserInformation) {
    std::string content = RandomContent(kMiB, 22);
    FaultServer server(content);
    TempDir tmp;
    auto s = SettingsFor(tmp, "out", 2);
    boost::asio::io_context io;
    multidl::multi_download engine(io);
    std::string withCredentials =
        "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/file";
    EXPECT_THROW(engine.start(withCredentials, s), std::runtime_error);
    EXPECT_EQ(server.requests(), 0);

    FaultPlan plan;
    plan.redirectFrom = "/file";
    plan.redirectTo = withCredentials;
    server.setPlan(plan);
    RunResult r = RunEngine(engine, io, server.url(), s, std::chrono::seconds(30));
    EXPECT_EQ(r.result, result::failed);
    EXPECT_NE(r.error.find("user information"), std::string::npos) << r.error;
    EXPECT_EQ(ReadAll(s.meta_file).find("secret"), std::string::npos);
}

// A stop keeps every piece that has fully arrived, also the bytes the kernel still held.
TEST(EngineFaults, AStopRecordsEveryPieceThatArrived) {
    std::string content = RandomContent(8 * kMiB, 23);  // pieces of 32 KiB
    FaultServer server(content);
    FaultPlan plan;
    plan.skipRequests = 0;
    plan.faultyRequests = 1;
    plan.stallAfter = 300000;
    // Paced, so that the last bytes before the stall are fewer than a wake-up's worth.
    plan.bytesPerSecond = kMiB;
    server.setPlan(plan);
    TempDir tmp;
    auto s = SettingsFor(tmp, "out", 1);
    boost::asio::io_context io;
    multidl::multi_download engine(io);
    io.restart();
    engine.start(server.url(), s);
    std::thread t([&] { io.run(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.bodyBytes() < 300000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine.stop();
    t.join();
    ASSERT_EQ(engine.result(), result::stopped) << engine.error_message();
    auto rec = multidl::ResumeRecord::decode(ReadAll(s.meta_file));
    ASSERT_TRUE(rec);
    multidl::PieceMap map(rec->fileSize, rec->pieceSize);
    ASSERT_TRUE(map.loadBitfield(rec->bitfield));
    EXPECT_EQ(map.doneBytes(), 300000 / rec->pieceSize * rec->pieceSize);
    EXPECT_EQ(engine.bytes_download(), 300000);
    std::string partial = ReadAll(s.data_file);
    EXPECT_EQ(partial.compare(0, size_t(map.doneBytes()), content, 0, size_t(map.doneBytes())), 0);
}

}  // namespace

// The engine against real nginx and against a server that misbehaves on purpose.
#include "platform/multidl/EngineTestUtil.h"
#include "platform/multidl/FaultServer.h"
#include "platform/multidl/GcmProvider.h"
#include "platform/multidl/MultiDownload.h"
#include "platform/multidl/PieceMap.h"
#include "platform/multidl/ResumeRecord.h"
#include "support/NginxServer.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>
#include <cinttypes>
#include <cstdio>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace enginetest;
using multidl::result;

namespace {

constexpr size_t kMiB = 1024 * 1024;

// One engine serves all runs of a test, so reusing it after a finished, failed or stopped download
// is tested along the way. The engine refers to io and is declared after it, so it is destroyed
// first.
class EngineTest : public ::testing::Test {
protected:
    TempDir tmp;
    boost::asio::io_context io;
    multidl::multi_download engine{io};

    // The assertion on the result leaves only this helper, not the calling test. Contents are
    // compared by hash to keep megabytes out of the failure text, and the first differing offset
    // is then reported, which points to the piece that went wrong.
    void expectDownloaded(const RunResult& r, const std::string& content, const std::string& name) {
        ASSERT_EQ(r.result, result::complete) << r.error;
        EXPECT_EQ(r.size, int64_t(content.size()));
        EXPECT_EQ(r.bytes, int64_t(content.size()));
        std::string got = ReadAll(tmp.path(name + ".tmp"));
        EXPECT_EQ(Sha256(got), Sha256(content));
        if (got != content) {
            size_t i = 0;
            while (i < got.size() && i < content.size() && got[i] == content[i])
                ++i;
            ADD_FAILURE() << "first difference at " << i << " of " << got.size();
        }
    }

    // Runs the engine on a thread and stops it from this one once `atLeast` bytes are in.
    RunResult runAndStopAt(const std::string& url, const multidl::settings& s, int64_t atLeast) {
        // An io_context that has run out of work stays stopped, and run would return at once
        // without this.
        io.restart();
        // Started before the thread exists, so run finds work waiting and does not return early.
        engine.start(url, s);
        std::thread t([&] { io.run(); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The wait also ends on completion, failure or the deadline, so a download that never
        // reaches atLeast cannot hang the test. Callers check for result::stopped to know that the
        // stop came in time.
        while (engine.bytes_download() < atLeast && std::chrono::steady_clock::now() < deadline &&
               engine.result() != result::complete && engine.result() != result::failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        engine.stop();
        // The results are read only after the join, when the thread running the engine has ended.
        t.join();
        return {engine.result(), engine.error_message(), engine.file_size(),
                engine.bytes_download()};
    }
};

// Serves content as /f from a folder of its own. The folder is declared before nginx and so is
// removed after the server has gone; the file is written before the server starts.
struct Served {
    explicit Served(const std::string& content, testsupport::NginxOptions opts = {}) : dir() {
        WriteAll(dir.path("f"), content);
        opts.root = dir.dir.string();
        nginx = std::make_unique<testsupport::NginxServer>(opts);
    }
    TempDir dir;
    std::unique_ptr<testsupport::NginxServer> nginx;
};

TEST_F(EngineTest, CompletesOverHttpsWithOneFourAndEightConnections) {
    // The odd length is no multiple of an even piece size, so the last piece is a short one.
    std::string content = RandomContent(6 * kMiB + 12345, 1);
    Served served(content);
    for (int n : {1, 4, 8}) {
        std::string name = "out" + std::to_string(n);
        auto s = SettingsFor(tmp, name, n);
        RunResult r = RunEngine(engine, io, served.nginx->httpsUrl("/f"), s);
        expectDownloaded(r, content, name);
        EXPECT_EQ(engine.file_name(), s.data_file);
        engine.close();
    }
}

// Each AES-GCM the records may use, under both TLS versions and on each code that runs here:
// the download is whole, the server's log names the suite it chose, and the code that opened
// the records is the one the engine chose (OpenSSL's own for TLS 1.2's record controls).
TEST_F(EngineTest, CompletesUnderEachTlsVersionAndAesGcmSuite) {
    using multidl::GcmCode;
    std::string content = RandomContent(3 * kMiB + 777, 9);
    const struct {
        const char *protocols, *config, *expected;
    } cases[] = {
        {"TLSv1.3", "", "TLSv1.3 TLS_AES_128_GCM_SHA256"},
        {"TLSv1.3", "ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384;",
         "TLSv1.3 TLS_AES_256_GCM_SHA384"},
        {"TLSv1.2", "ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256;",
         "TLSv1.2 ECDHE-"},
        {"TLSv1.2", "ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384;",
         "TLSv1.2 ECDHE-"},
    };
    const struct {
        const char* choice;  // NORVANE_AES_GCM, or nullptr for the engine's own choice
        GcmCode code;
    } choices[] = {{nullptr, multidl::GcmEngineCode()},
                   {"openssl", GcmCode::openssl},
                   {"sse", GcmCode::sse},
                   {"avx2", GcmCode::avx2},
                   {"avx512", GcmCode::avx512}};
    const GcmCode ours[] = {GcmCode::sse, GcmCode::avx2, GcmCode::avx512};
    for (const auto& c : cases) {
        TempDir logs;
        std::string log = logs.path("tls.log");
        Served served(content,
                      {.serverConfig = std::string(c.config) + " access_log " + log + " tls;",
                       .httpConfig = "log_format tls '$ssl_protocol $ssl_cipher';",
                       .tlsProtocols = c.protocols});
        for (const auto& choice : choices) {
            if (!multidl::GcmRuns(choice.code))
                continue;
            SCOPED_TRACE(std::string(c.protocols) + " " + c.config + " on " +
                         multidl::GcmCodeName(choice.code));
            if (choice.choice != nullptr)
                ::setenv("NORVANE_AES_GCM", choice.choice, 1);
            uint64_t before[3];
            for (int i = 0; i < 3; ++i)
                before[i] = multidl::GcmBytesOpened(ours[i]);
            auto s = SettingsFor(tmp, "out", 4);
            expectDownloaded(RunEngine(engine, io, served.nginx->httpsUrl("/f"), s), content,
                             "out");
            engine.close();
            ::unsetenv("NORVANE_AES_GCM");
            bool tls13 = std::string(c.protocols) == "TLSv1.3";
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE(multidl::GcmCodeName(ours[i]));
                uint64_t opened = multidl::GcmBytesOpened(ours[i]) - before[i];
                if (tls13 && ours[i] == choice.code)
                    EXPECT_GE(opened, content.size());
                else
                    EXPECT_EQ(opened, 0u);
            }
        }
        served.nginx.reset();  // the log is complete once nginx has stopped
        std::string used = ReadAll(log);
        EXPECT_NE(used.find(c.expected), std::string::npos) << used;
        EXPECT_NE(used.find("GCM"), std::string::npos) << used;
    }
}

TEST_F(EngineTest, TrustsTheCaNamedBySslCertFile) {
    ::setenv("SSL_CERT_FILE", testsupport::Pki().caBundle.c_str(), 1);
    std::string content = RandomContent(kMiB, 2);
    Served served(content);
    auto s = SettingsFor(tmp, "out", 4);
    // With no CA file in the settings, the environment variable set above is the only place that
    // names the test CA.
    s.ca_file.clear();
    expectDownloaded(RunEngine(engine, io, served.nginx->httpsUrl("/f"), s), content, "out");
}

TEST_F(EngineTest, RefusesABadCertificateUnlessCheckingIsOff) {
    std::string content = RandomContent(kMiB, 3);
    const auto& pki = testsupport::Pki();
    for (const auto* bad : {&pki.wrongName, &pki.untrusted, &pki.expired}) {
        Served served(content, {.certFile = bad->cert, .keyFile = bad->key});
        auto s = SettingsFor(tmp, "out", 4);
        RunResult r = RunEngine(engine, io, served.nginx->httpsUrl("/f"), s);
        EXPECT_EQ(r.result, result::failed);
        EXPECT_NE(r.error.find("certificate"), std::string::npos) << r.error;
        // Same server and same settings otherwise, so the success that follows shows that the
        // certificate alone caused the failure.
        s.check_certificate = false;
        expectDownloaded(RunEngine(engine, io, served.nginx->httpsUrl("/f"), s), content, "out");
    }
}

// The first answer is awaited with every connection open, so that on a link with a round
// trip the others ask at once instead of connecting and shaking hands after it.
TEST_F(EngineTest, TheOtherConnectionsOpenWhileTheFirstAnswerIsAwaited) {
    std::string content = RandomContent(4 * kMiB, 9);
    testsupport::FaultServer server(content);
    testsupport::FaultPlan plan;
    plan.firstAnswerWaitsForConnections = 4;
    server.setPlan(plan);
    expectDownloaded(RunEngine(engine, io, server.url(), SettingsFor(tmp, "a", 4)), content, "a");
    EXPECT_EQ(server.connectionsAtFirstAnswer(), 4);
    EXPECT_LE(server.maxConnections(), 4);
}

// One answer trickles while the other connection is fast: it takes the end of the slow run,
// and then the rest of its last piece from where it has got to instead of waiting for it.
// The take-over asks from a byte inside a piece; the file is still whole. (Two connections:
// a steal between two fast ones on loopback cuts what the server had queued, which is no
// part of this.)
TEST_F(EngineTest, ASlowAnswersLastPieceIsTakenOverByAFasterConnection) {
    constexpr int64_t kPiece = 256 * 1024;
    std::string content = RandomContent(4 * kMiB, 10);
    testsupport::FaultServer server(content);
    testsupport::FaultPlan plan;
    plan.skipRequests = 1;
    plan.faultyRequests = 1;
    plan.faultyBytesPerSecond = 64 * 1024;
    server.setPlan(plan);
    auto s = SettingsFor(tmp, "a", 2);
    s.piece_size = kPiece;
    s.pieces_per_request = 4;
    expectDownloaded(RunEngine(engine, io, server.url(), s), content, "a");
    bool midPiece = false;
    for (const std::string& range : server.rangesAsked()) {
        int64_t first = 0;
        if (std::sscanf(range.c_str(), "bytes=%" SCNd64 "-", &first) == 1 && first % kPiece != 0)
            midPiece = true;
    }
    EXPECT_TRUE(midPiece) << ::testing::PrintToString(server.rangesAsked());
    // What the slow answer had on its way when it was cut, and no more, comes twice.
    EXPECT_LE(server.bodyBytes(), int64_t(content.size()) + kPiece)
        << ::testing::PrintToString(server.rangesAsked());
}

TEST_F(EngineTest, ServerWithoutRangesIsFetchedOverOneConnection) {
    std::string content = RandomContent(3 * kMiB, 4);
    testsupport::FaultServer server(content);
    testsupport::FaultPlan plan;
    plan.ranges = false;
    server.setPlan(plan);
    expectDownloaded(RunEngine(engine, io, server.url(), SettingsFor(tmp, "a", 8)), content, "a");
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(server.bodyBytes(), int64_t(content.size()));

    Served served(content, {.serverConfig = "location = /f { max_ranges 0; }"});
    expectDownloaded(RunEngine(engine, io, served.nginx->httpsUrl("/f"), SettingsFor(tmp, "b", 8)),
                     content, "b");
}

TEST_F(EngineTest, FollowsARedirectChainAndRecordsTheFinalUrl) {
    std::string content = RandomContent(4 * kMiB, 5);
    // The rate limit on /f leaves time to stop the download after 256 KiB, before the 4 MiB are
    // through.
    Served served(content, {.serverConfig = "location = /hop1 { return 302 /hop2; }\n"
                                            "location = /hop2 { return 301 /f; }\n"
                                            "location = /f { limit_rate 2m; }"});
    auto s = SettingsFor(tmp, "out", 2);
    RunResult r = runAndStopAt(served.nginx->httpsUrl("/hop1"), s, 256 * 1024);
    ASSERT_EQ(r.result, result::stopped) << r.error;
    auto rec = multidl::ResumeRecord::decode(ReadAll(s.meta_file));
    ASSERT_TRUE(rec);
    // The record keeps both addresses: the one asked for and the one the redirects ended at. The
    // second run passes /hop1 again, the same address as in the record's url.
    EXPECT_EQ(rec->finalUrl, served.nginx->httpsUrl("/f"));
    EXPECT_EQ(rec->url, served.nginx->httpsUrl("/hop1"));
    EXPECT_EQ(rec->fileSize, int64_t(content.size()));
    expectDownloaded(RunEngine(engine, io, served.nginx->httpsUrl("/hop1"), s), content, "out");
}

TEST_F(EngineTest, RefusesARedirectFromHttpsToHttp) {
    std::string content = RandomContent(kMiB, 6);
    testsupport::FaultServer plain(content);
    Served served(content,
                  {.serverConfig = "location = /down { return 302 " + plain.url() + "; }"});
    RunResult r =
        RunEngine(engine, io, served.nginx->httpsUrl("/down"), SettingsFor(tmp, "out", 2));
    EXPECT_EQ(r.result, result::failed);
    EXPECT_NE(r.error.find("https to http"), std::string::npos) << r.error;
    // The redirect is refused before a request goes to the plain server, not after a first answer
    // from it.
    EXPECT_EQ(plain.requests(), 0);
}

TEST_F(EngineTest, SurvivesConnectionsResetOrStalledMidPiece) {
    std::string content = RandomContent(4 * kMiB + 777, 7);
    struct Case {
        // A value of -1 leaves that fault out, so each case has just one kind.
        const char* what;
        int64_t resetAfter, stallAfter;
    } cases[] = {{"reset", 50000, -1}, {"stall", -1, 70000}};
    for (const auto& c : cases) {
        testsupport::FaultServer server(content);
        testsupport::FaultPlan plan;
        // The first request is answered properly and the next four break off partway, after the
        // engine has already learned about the file.
        plan.skipRequests = 1;
        plan.faultyRequests = 4;
        plan.resetAfter = c.resetAfter;
        plan.stallAfter = c.stallAfter;
        server.setPlan(plan);
        auto s = SettingsFor(tmp, c.what, 4);
        // A stalled connection stays open and gives no error, so only the timeout can end it. The
        // short value keeps the test quick.
        s.time_out = 1;
        expectDownloaded(RunEngine(engine, io, server.url(), s), content, c.what);
        // A replacement for a broken connection must take its place and not come on top of the
        // four allowed.
        EXPECT_LE(server.maxConnections(), 4) << c.what;
        engine.close();
    }
}

TEST_F(EngineTest, RefusesAWrongContentRange) {
    std::string content = RandomContent(2 * kMiB, 8);
    {
        // A few bad answers fail their connections, not the file.
        testsupport::FaultServer server(content);
        testsupport::FaultPlan plan;
        plan.faultyRequests = 3;
        plan.wrongContentRange = true;
        server.setPlan(plan);
        expectDownloaded(RunEngine(engine, io, server.url(), SettingsFor(tmp, "a", 4)), content,
                         "a");
        engine.close();
    }
    {
        testsupport::FaultServer server(content);
        testsupport::FaultPlan plan;
        // From the first request on, the answers carry a wrong range, and there are far too many
        // to outlast. The engine has to give up and name the header, not retry for good or store
        // bytes at the wrong place.
        plan.skipRequests = 0;
        plan.faultyRequests = 1000;
        plan.wrongContentRange = true;
        server.setPlan(plan);
        RunResult r = RunEngine(engine, io, server.url(), SettingsFor(tmp, "b", 2));
        EXPECT_EQ(r.result, result::failed);
        EXPECT_NE(r.error.find("Content-Range"), std::string::npos) << r.error;
    }
}

TEST_F(EngineTest, StoppedFromAnotherThreadResumesFromTheRecord) {
    std::string content = RandomContent(8 * kMiB, 9);
    testsupport::FaultServer server(content);
    testsupport::FaultPlan plan;
    // Slowed down so that the stop at 2 MiB falls well inside the 8 MiB file.
    plan.bytesPerSecond = 2 * kMiB;
    server.setPlan(plan);
    auto s = SettingsFor(tmp, "out", 4);
    RunResult r = runAndStopAt(server.url(), s, 2 * kMiB);
    ASSERT_EQ(r.result, result::stopped) << r.error;
    EXPECT_LT(r.bytes, r.size);
    engine.stop();  // again, after the end: harmless
    auto rec = multidl::ResumeRecord::decode(ReadAll(s.meta_file));
    ASSERT_TRUE(rec);
    // The piece map is rebuilt from the record alone, as a later run would have to do it.
    multidl::PieceMap map(rec->fileSize, rec->pieceSize);
    ASSERT_TRUE(map.loadBitfield(rec->bitfield));
    // Without a finished piece, the comparison loop below would pass without checking anything.
    EXPECT_GT(map.doneBytes(), 0);
    // The data the record claims is in the partial file.
    std::string partial = ReadAll(s.data_file);
    // The partial file already has its full length, with gaps where pieces are missing, so piece
    // offsets can be used on it directly.
    ASSERT_EQ(partial.size(), content.size());
    for (int64_t i = 0; i < map.pieceCount(); ++i) {
        if (map.done(i)) {
            ASSERT_EQ(partial.compare(size_t(map.pieceBegin(i)),
                                      size_t(map.pieceEnd(i) - map.pieceBegin(i)), content,
                                      size_t(map.pieceBegin(i)),
                                      size_t(map.pieceEnd(i) - map.pieceBegin(i))),
                      0)
                << "piece " << i;
        }
    }

    plan.bytesPerSecond = -1;
    server.setPlan(plan);
    // From here the counter covers only the resumed run, whose body bytes are held against what
    // the record said was missing.
    server.resetCounters();
    expectDownloaded(RunEngine(engine, io, server.url(), s), content, "out");
    int64_t missing = int64_t(content.size()) - map.doneBytes();
    EXPECT_LE(server.bodyBytes(), missing + 1024 * 1024 /* the first request */);
}

TEST_F(EngineTest, StartsOverWhenTheFileChangedSinceTheRecord) {
    std::string before = RandomContent(6 * kMiB, 10);
    // A weak ETag cannot go into If-Range, so only the engine's own comparison sees it.
    const char* kDay1 = "Thu, 01 Jan 2026 00:00:00 GMT";
    const char* kDay2 = "Fri, 02 Jan 2026 00:00:00 GMT";
    struct Case {
        const char* what;
        size_t newSize;
        const char *etagBefore, *etagAfter, *modifiedBefore, *modifiedAfter;
    } cases[] = {
        {"new size", 5 * kMiB + 3, "\"v1\"", "\"v2\"", "", ""},
        {"same size, new ETag", 6 * kMiB, "\"v1\"", "\"v2\"", "", ""},
        {"same size, new weak ETag", 6 * kMiB, "W/\"v1\"", "W/\"v2\"", "", ""},
        {"same size, weak ETag, new Last-Modified", 6 * kMiB, "W/\"v1\"", "W/\"v1\"", kDay1, kDay2},
        {"same size, no ETag, new Last-Modified", 6 * kMiB, "", "", kDay1, kDay2},
    };
    for (const auto& c : cases) {
        testsupport::FaultServer server(before);
        testsupport::FaultPlan plan;
        plan.bytesPerSecond = 2 * kMiB;
        plan.etag = c.etagBefore;
        plan.lastModified = c.modifiedBefore;
        server.setPlan(plan);
        auto s = SettingsFor(tmp, "out", 4);
        std::filesystem::remove(s.meta_file);
        ASSERT_EQ(runAndStopAt(server.url(), s, kMiB).result, result::stopped) << c.what;
        SCOPED_TRACE(c.what);
        std::string after = RandomContent(c.newSize, 11);
        plan.bytesPerSecond = -1;
        plan.lastModified = c.modifiedAfter;
        server.setPlan(plan);
        server.setContent(after, c.etagAfter);
        expectDownloaded(RunEngine(engine, io, server.url(), s), after, "out");
        engine.close();
    }
}

TEST_F(EngineTest, ABadRecordStartsTheDownloadOver) {
    std::string content = RandomContent(2 * kMiB, 12);
    testsupport::FaultServer server(content);
    // A record that claims every piece but the last while the partial file holds junk: an
    // engine that trusts it produces a wrong file.
    multidl::ResumeRecord good;
    good.fileSize = int64_t(content.size());
    good.pieceSize = 16 * 1024;
    good.pieceNum = good.fileSize / good.pieceSize;
    good.bitfield = std::string(size_t(good.pieceNum / 8), char(0xFF));
    good.bitfield.back() = char(0xFE);
    good.url = server.url();
    good.finalUrl = server.url();
    good.validator = "\"v1\"";
    auto with = [&](auto change) {
        multidl::ResumeRecord r = good;
        change(r);
        return r.encode();
    };
    std::string goodText = good.encode();
    struct Case {
        const char* what;
        std::string record;
        size_t partialSize;
    } cases[] = {
        {"truncated", goodText.substr(0, goodText.size() / 2), content.size()},
        {"corrupted", "d8:bitfieldXX" + goodText.substr(13), content.size()},
        {"piece count", with([](auto& r) { r.pieceNum += 1; }), content.size()},
        {"bitfield length", with([](auto& r) { r.bitfield += '\xff'; }), content.size()},
        {"other url", with([](auto& r) { r.url += "?x"; }), content.size()},
        {"size differs from the server", with([](auto& r) {
             r.fileSize += 16 * 1024;
             r.pieceNum += 1;
             r.bitfield += '\0';
         }),
         content.size() + 16 * 1024},
        {"partial file of another size", goodText, content.size() / 2},
    };
    for (const auto& c : cases) {
        auto s = SettingsFor(tmp, "out", 4);
        WriteAll(s.meta_file, c.record);
        WriteAll(s.data_file, std::string(c.partialSize, 'X'));
        expectDownloaded(RunEngine(engine, io, server.url(), s), content, "out");
        engine.close();
    }
    // A record larger than any valid one of this file is not read (nor held in memory), here
    // a good record at the start of a sparse file of 2 GiB and of 200 GiB.
    for (int64_t recordSize : {int64_t(2) << 30, int64_t(200) << 30}) {
        auto s = SettingsFor(tmp, "out", 4);
        std::string partial = content;
        std::fill(partial.end() - 16 * 1024, partial.end(), 'X');
        WriteAll(s.data_file, partial);
        WriteAll(s.meta_file, goodText);
        std::filesystem::resize_file(s.meta_file, uintmax_t(recordSize));
        server.resetCounters();
        expectDownloaded(RunEngine(engine, io, server.url(), s), content, "out");
        EXPECT_GE(server.bodyBytes(), int64_t(content.size())) << recordSize;
        engine.close();
    }
    // The good record is trusted: only the missing piece is fetched (and checked by If-Range).
    auto s = SettingsFor(tmp, "out", 4);
    std::string partial = content;
    std::fill(partial.end() - 16 * 1024, partial.end(), 'X');
    WriteAll(s.data_file, partial);
    WriteAll(s.meta_file, goodText);
    server.resetCounters();
    expectDownloaded(RunEngine(engine, io, server.url(), s), content, "out");
    EXPECT_EQ(server.bodyBytes(), 16 * 1024);
}

TEST_F(EngineTest, DiskFullFailsAtOnce) {
    std::string mnt = tmp.path("small");
    std::filesystem::create_directory(mnt);
    // Mounting needs privileges that a test run may lack, so the test is skipped then. The 1 MiB
    // file system cannot hold the 4 MiB file.
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    std::string content = RandomContent(4 * kMiB, 13);
    testsupport::FaultServer server(content);
    auto s = SettingsFor(tmp, "out", 4);
    s.data_file = mnt + "/out.tmp";
    s.meta_file = mnt + "/out.cfg";
    auto started = std::chrono::steady_clock::now();
    RunResult r = RunEngine(engine, io, server.url(), s);
    // Closed before the unmount, so that the engine is done with the files there. MNT_DETACH takes
    // the mount away even if something still holds it.
    engine.close();
    ::umount2(mnt.c_str(), MNT_DETACH);
    EXPECT_EQ(r.result, result::failed);
    EXPECT_NE(r.error.find("No space left"), std::string::npos) << r.error;
    // A full disk does not get better by retrying, so the failure has to come quickly.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(EngineTest, EmptyFileAndUnreachableServer) {
    testsupport::FaultServer server("");
    auto s = SettingsFor(tmp, "empty", 4);
    RunResult r = RunEngine(engine, io, server.url(), s);
    ASSERT_EQ(r.result, result::complete) << r.error;
    EXPECT_EQ(r.size, 0);
    // An empty file is a complete download, and the data file must exist even though no byte was
    // written.
    EXPECT_EQ(std::filesystem::file_size(s.data_file), 0u);
    engine.close();

    int port;
    {
        // Gives a port that was free a moment ago. The server is gone at the end of the block, so
        // connecting to the port is refused.
        testsupport::FaultServer gone("x");
        port = gone.port();
    }
    r = RunEngine(engine, io, "http://127.0.0.1:" + std::to_string(port) + "/f",
                  SettingsFor(tmp, "none", 2));
    EXPECT_EQ(r.result, result::failed);
    EXPECT_NE(r.error.find("connect"), std::string::npos) << r.error;
    // Back to -1, for unknown; the 0 from the run before must not linger in the reused engine.
    EXPECT_EQ(engine.file_size(), -1);
}

TEST_F(EngineTest, GoesThroughAnHttpProxy) {
    std::string content = RandomContent(2 * kMiB, 14);
    testsupport::FaultServer server(content);
    auto s = SettingsFor(tmp, "out", 4);
    s.proxy.type = multidl::proxy_type::http;
    s.proxy.hostname = "127.0.0.1";
    // The fault server is both proxy and origin here. Names under .invalid never resolve, so the
    // download can succeed only if the host name is passed to the proxy unresolved.
    s.proxy.port = server.port();
    s.proxy.username = "u";
    s.proxy.password = "p";
    // The host exists only behind the proxy.
    expectDownloaded(RunEngine(engine, io, "http://files.invalid/file", s), content, "out");
    EXPECT_GE(server.tunnels(), 1);
    // The Base64 form of u:p.
    EXPECT_EQ(server.lastProxyAuthorization(), "Basic dTpw");
}

TEST_F(EngineTest, KeepsToTheRateLimit) {
    std::string content = RandomContent(3 * kMiB, 15);
    testsupport::FaultServer server(content);
    auto s = SettingsFor(tmp, "out", 4);
    s.download_rate_limit = 4 * kMiB;
    // Run by hand, without the helper, because the rate has to be sampled while the download is
    // going on.
    io.restart();
    engine.start(server.url(), s);
    auto started = std::chrono::steady_clock::now();
    std::thread t([&] { io.run(); });
    int maxRate = 0;
    // Relies on the result being running as soon as start returns; otherwise the loop would end
    // before taking a sample.
    while (engine.result() == result::running) {
        maxRate = std::max(maxRate, engine.download_rate());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    t.join();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(engine.result(), result::complete) << engine.error_message();
    // 3 MiB at 4 MiB/s, less a quarter second of credit, takes at least half a second however
    // fast the loopback is and however the reads fall (unlimited, it takes milliseconds).
    EXPECT_GE(took, std::chrono::milliseconds(480));
    EXPECT_GT(maxRate, 0);
    EXPECT_EQ(Sha256(ReadAll(s.data_file)), Sha256(content));
}

// Both mistakes are thrown by start itself, without the io_context being run: a scheme the engine
// does not handle, and a data file whose folder does not exist. Port 1 in the second URL is
// therefore never contacted.
TEST_F(EngineTest, StartRefusesWhatCannotBegin) {
    auto s = SettingsFor(tmp, "out", 2);
    EXPECT_THROW(engine.start("ftp://127.0.0.1/x", s), std::runtime_error);
    s.data_file = tmp.path("missing-folder/out.tmp");
    EXPECT_THROW(engine.start("http://127.0.0.1:1/x", s), std::runtime_error);
    // A refused start leaves the size unknown.
    EXPECT_EQ(engine.file_size(), -1);
}

}  // namespace

#include "download/DownloadManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/DownloadHistory.h"
#include "download/DownloadTestSupport.h"
#include "download/RangeServer.h"
#include "platform/os/Utf8.h"
#include "support/TestPki.h"

using namespace downloadtest;
using namespace std::chrono_literals;

namespace {

// The engine trusts the test CA through SSL_CERT_FILE, set once before any thread runs.
class TrustTestCa : public ::testing::Environment {
public:
    // The last argument replaces a value inherited from the surroundings, which would otherwise
    // stay in force and leave the test servers' certificates unaccepted.
    void SetUp() override { setenv("SSL_CERT_FILE", testsupport::Pki().caBundle.c_str(), 1); }
};
// Initializing this constant registers the environment before main begins. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

constexpr auto kRunTimeout = 120s;

// A final state alone does not show that a run is over: StopTask sets kTask_Stopped at once, while
// the run may still be winding down. That is why WaitRunEnded looks at the running flag too.
bool Terminal(int32_t state) {
    return state == kTask_Failed || state == kTask_Stopped || state == kTask_Complete;
}

// A run has ended once its state is final and it has cleared its running flag (only a run
// moves a started task out of the starting state, so a final state means one has begun).
bool WaitRunEnded(DownloadObj& task) {
    return WaitFor([&] { return Terminal(task.state) && !task.running; }, kRunTimeout);
}

class DownloadManagerTest : public Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        target_ = dir_ / "norvane-download.exe";
        root_ = dir_ / "www";
        fs::create_directories(root_);
    }
    // These names must follow the ones the manager derives from the save path, which the settings
    // test compares with data_file and meta_file.
    fs::path Tmp() const { return target_.string() + ".tmp"; }
    fs::path Cfg() const { return target_.string() + ".cfg"; }

    // A second call in one test points task_ at the new task, so the earlier run should have ended
    // by then. The 20 is the time-out that ends up in settings.time_out.
    DownloadTaskHandle Add(const std::string& url, int connections = 8) {
        DownloadTaskHandle h = manager_.AddTask(url, target_.wstring(), connections, 20);
        task_ = manager_.FindTask(h);
        return h;
    }

    // A manager for each test keeps equal URLs in different tests from sharing a task. TearDown
    // removes the folder while this member still exists, so tests wait for their runs to end
    // first.
    DownloadManager manager_;
    std::shared_ptr<DownloadObj> task_;
    fs::path target_;
    fs::path root_;
};

}  // namespace

TEST(MakeUrlKeyTest, LowerCaseHexCrc32WithoutLeadingZeros) {
    struct Case {
        std::string url;
        std::string key;
    } cases[] = {
        {"123456789", "cbf43926"},  // the CRC-32 check value
        {"", "0"},
        {"http://a/b", "ae134b12"},
        {"http://127.0.0.1/f28", "c6a765"},  // a CRC whose top digits are zero
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeUrlKey(c.url), c.key) << c.url;
    }
    // The URL is hashed as spelled, without folding the host's case, so two spellings of one host
    // give two keys.
    EXPECT_NE(MakeUrlKey("http://Host/a"), MakeUrlKey("http://host/a"));
}

TEST(DownloadTaskApiTest, NothingAnswersBeforeTheFirstTaskIsAdded) {
    // The manager is process-wide, so this runs in a fresh process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto fresh = [] {
        DownloadTaskInfo info;
        info.state = 77;
        const bool answered = StopDownloadTask(nullptr) || QueryDownloadTask(nullptr, &info);
        const bool untouched = info.state == 77;
        DownloadTaskParam param{"http://127.0.0.1:1/x", L"/nonexistent/x"};
        DownloadTaskHandle h = AddDownloadTask(&param, 8, 20);
        // Once a manager exists, stopping answers true even for a null handle, so that result does
        // not prove the task is known. Query and start do refuse a null handle. The added task is
        // not started, so its state is still kTask_Starting.
        const bool afterwards = StopDownloadTask(nullptr) && StopDownloadTask(h) &&
                                QueryDownloadTask(h, &info) && info.state == kTask_Starting &&
                                !QueryDownloadTask(nullptr, &info) && !StartDownloadTask(nullptr);
        return !answered && untouched && afterwards;
    };
    // The lambda runs in the child process, and its verdict can come back only as the exit code.
    EXPECT_EXIT(std::exit(fresh() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(DownloadManagerTest, SameUrlGivesSameTaskWithItsFirstSettings) {
    const std::string url = "https://127.0.0.1:9/setup.exe";
    DownloadTaskHandle h = Add(url);
    ASSERT_NE(h, nullptr);
    // The path, connection count and time-out of a repeated add are dropped: the task keeps the
    // target path, 8 and 20 from the first call.
    EXPECT_EQ(manager_.AddTask(url, L"/elsewhere/other.exe", 2, 5), h);
    EXPECT_EQ(task_->savePath, target_.wstring());
    EXPECT_EQ(task_->settings.connections, 8);
    EXPECT_EQ(task_->settings.time_out, 20);
    EXPECT_EQ(task_->key, MakeUrlKey(url));

    // What every run hands the engine.
    EXPECT_EQ(task_->settings.pieces_per_request, 8);
    EXPECT_EQ(task_->settings.piece_size, -1);
    EXPECT_EQ(task_->settings.download_rate_limit, -1);
    EXPECT_EQ(task_->settings.proxy.type, multidl::proxy_type::none);
    EXPECT_EQ(task_->settings.meta_file, Cfg().string());
    EXPECT_EQ(task_->settings.data_file, Tmp().string());
    EXPECT_FALSE(task_->settings.use_recorded_url);
    EXPECT_TRUE(task_->settings.check_certificate);

    DownloadTaskHandle upper = manager_.AddTask("https://127.0.0.1:9/Setup.exe", L"/x", 8, 20);
    EXPECT_NE(upper, h);
    EXPECT_NE(upper, nullptr);
    EXPECT_EQ(manager_.FindTask(nullptr), nullptr);
    // The address of a local variable is a handle the manager did not give out. It has to be
    // looked up and refused, not treated as a pointer to a task.
    int unknown = 0;
    EXPECT_EQ(manager_.FindTask(&unknown), nullptr);
    EXPECT_FALSE(manager_.StartTask(&unknown));
}

TEST_F(DownloadManagerTest, QueryBeforeStartReportsStartingAndNoSize) {
    DownloadTaskHandle h = Add("https://127.0.0.1:9/setup.exe");
    DownloadTaskInfo info;
    // QueryTask leaves reserved as the caller set it, so the marker must survive a successful
    // query. For an unknown handle the state survives as well.
    info.reserved = 1234;
    ASSERT_TRUE(manager_.QueryTask(h, info));
    EXPECT_EQ(info.state, kTask_Starting);
    EXPECT_EQ(info.name, L"");
    EXPECT_EQ(info.totalSize, -1);
    EXPECT_EQ(info.bytesDone, 0);
    EXPECT_EQ(info.fraction, 0.0f);
    EXPECT_EQ(info.reserved, 1234);

    int unknown = 0;
    info.state = 99;
    EXPECT_FALSE(manager_.QueryTask(&unknown, info));
    EXPECT_EQ(info.state, 99);
}

TEST_F(DownloadManagerTest, CompleteTransferReplacesTargetAndLeavesNoSideFiles) {
    // The length, 3145728 + 123 = 3145851, is odd, so it is no multiple of a power-of-two piece
    // size and the last piece comes out short.
    const std::string body = MakeBody(3 * 1024 * 1024 + 123);
    WriteAll(root_ / "setup.exe", body);
    NginxFiles nginx(root_, dir_);
    WriteAll(target_, "an older installer");

    DownloadTaskHandle h = Add(nginx.HttpsUrl("/setup.exe"));
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Complete);
    EXPECT_EQ(Sha256(ReadAll(target_)), Sha256(body));
    EXPECT_FALSE(fs::exists(Tmp()));
    EXPECT_FALSE(fs::exists(Cfg()));

    DownloadTaskInfo info;
    ASSERT_TRUE(manager_.QueryTask(h, info));
    EXPECT_EQ(info.state, kTask_Complete);
    EXPECT_EQ(info.name, target_.wstring());
    EXPECT_EQ(info.totalSize, static_cast<int64_t>(body.size()));
    EXPECT_EQ(info.bytesDone, static_cast<int64_t>(body.size()));
    EXPECT_EQ(info.fraction, 1.0f);
    // The lock is free once the run is over.
    EXPECT_TRUE(task_->lock.try_lock());
    task_->lock.unlock();
}

TEST_F(DownloadManagerTest, StopWhileStartingDoesNotStopTheRun) {
    RangeServer server(MakeBody(200000));
    DownloadTaskHandle h = Add(server.Url());
    // Holding the task's lock keeps the run waiting at its start, in the starting state.
    task_->lock.lock();
    ASSERT_TRUE(manager_.StartTask(h));
    EXPECT_EQ(task_->state, kTask_Starting);
    // A stop in the starting state is dropped, not remembered: once the lock is free the run goes
    // on to kTask_Complete with all 200000 bytes.
    manager_.StopTask(h);
    EXPECT_EQ(task_->state, kTask_Starting);
    task_->lock.unlock();
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Complete);
    EXPECT_EQ(ReadAll(target_).size(), 200000u);
}

TEST_F(DownloadManagerTest, UnreachableHostFailsAndFreesTheTask) {
    DownloadTaskHandle h =
        Add("http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/setup.exe");
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Failed);
    EXPECT_TRUE(task_->lock.try_lock());
    task_->lock.unlock();
    EXPECT_FALSE(fs::exists(target_));
    // Not a byte came: no empty partial file stays, and the status names the cause.
    EXPECT_FALSE(fs::exists(Tmp()));
    EXPECT_FALSE(fs::exists(Cfg()));
    DownloadTaskInfo info;
    ASSERT_TRUE(manager_.QueryTask(h, info));
    EXPECT_EQ(info.failure.rfind("cannot connect: ", 0), 0u) << info.failure;
    // A failed task can be started again.
    EXPECT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Failed);
}

TEST_F(DownloadManagerTest, ServerErrorAndUntrustedCertificateFail) {
    RangeServer missing(MakeBody(1000), {.status = 404});
    DownloadTaskHandle h = Add(missing.Url());
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Failed);
    DownloadTaskInfo info;
    ASSERT_TRUE(manager_.QueryTask(h, info));
    EXPECT_EQ(info.failure, "server answered HTTP 404");
    EXPECT_FALSE(fs::exists(Tmp()));

    testsupport::TestHttpServer untrusted(testsupport::TestHttpServer::Tls(
        testsupport::Pki().untrusted.cert, testsupport::Pki().untrusted.key));
    untrusted.HandleDefault([](const testsupport::HttpRequest&, testsupport::HttpConnection& c) {
        c.Send(testsupport::Response(200, "body"));
    });
    h = Add(untrusted.Url("/setup.exe"));
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Failed);
    EXPECT_FALSE(fs::exists(target_));
    info = {};
    ASSERT_TRUE(manager_.QueryTask(h, info));
    EXPECT_EQ(info.failure.rfind("certificate not trusted: ", 0), 0u) << info.failure;
}

TEST_F(DownloadManagerTest, CompletedTransferThatCannotBeMovedIntoPlaceFails) {
    // A folder with something in it cannot be replaced by a file.
    fs::create_directories(target_ / "busy");
    RangeServer server(MakeBody(100000));
    DownloadTaskHandle h = Add(server.Url());
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Failed);
    EXPECT_TRUE(fs::is_directory(target_));
    EXPECT_EQ(ReadAll(Tmp()).size(), 100000u);
    DownloadTaskInfo info;
    ASSERT_TRUE(manager_.QueryTask(h, info));
    EXPECT_NE(info.failure.find("cannot move "), std::string::npos) << info.failure;
}

TEST_F(DownloadManagerTest, UnknownSizeReportsNoFraction) {
    const std::string body = MakeBody(300000);
    RangeServer server(body, {.withLength = false});
    // Holding the server keeps the task in kTask_Downloading while it is queried. Open has to come
    // before the wait for the end, since the run cannot finish while it is held.
    server.Hold();
    DownloadTaskHandle h = Add(server.Url());
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitFor([&] { return server.Waiting() > 0; }, kRunTimeout));
    DownloadTaskInfo info;
    ASSERT_TRUE(manager_.QueryTask(h, info));
    EXPECT_EQ(info.state, kTask_Downloading);
    EXPECT_EQ(info.totalSize, -1);
    // With the total reported as -1 there is nothing to divide by, so the fraction stays 0
    // although the transfer is under way.
    EXPECT_EQ(info.fraction, 0.0f);
    server.Open();
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Complete);
    EXPECT_EQ(Sha256(ReadAll(target_)), Sha256(body));
}

TEST_F(DownloadManagerTest, StoppedRunResumesInTheSameProcess) {
    // 8 MiB at 256 KiB/s per connection: long enough to stop part way.
    const std::string body = MakeBody(8 * 1024 * 1024, 7);
    WriteAll(root_ / "setup.exe", body);
    NginxFiles nginx(root_, dir_, "256k");
    DownloadTaskHandle h = Add(nginx.HttpsUrl("/setup.exe"));
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitFor([&] { return task_->state == kTask_Downloading; }, kRunTimeout));
    // A second start while the run goes on changes nothing.
    EXPECT_FALSE(manager_.StartTask(h));
    EXPECT_EQ(task_->state, kTask_Downloading);

    // With Add's 8 connections the limit comes to about 2 MiB/s, so the whole body needs about 4
    // seconds and this point is reached after about one.
    ASSERT_TRUE(
        WaitFor([&] { return task_->engine->bytes_download() > 2 * 1024 * 1024; }, kRunTimeout));
    manager_.StopTask(h);
    EXPECT_EQ(task_->state, kTask_Stopped);
    // The state is already final here; the wait is for the running flag. Until it clears, the run
    // may still be working on the two side files read below.
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Stopped);
    EXPECT_TRUE(fs::exists(Tmp()));
    ASSERT_TRUE(fs::exists(Cfg()));
    EXPECT_FALSE(fs::exists(target_));
    const auto pieces = ReadRecordPieces(Cfg());
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->fileSize, static_cast<int64_t>(body.size()));
    // Some bytes missing, but not all of them, shows that the stop fell part way and that the
    // record kept what had arrived.
    EXPECT_GT(pieces->missingBytes, 0);
    EXPECT_LT(pieces->missingBytes, pieces->fileSize);

    // The server's count so far is taken before the restart, so that the later difference holds
    // the second run's traffic alone.
    const int64_t before = nginx.SettledBodyBytesSent();
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Complete);
    EXPECT_EQ(Sha256(ReadAll(target_)), Sha256(body));
    EXPECT_FALSE(fs::exists(Tmp()));
    EXPECT_FALSE(fs::exists(Cfg()));

    const int64_t resumed = nginx.SettledBodyBytesSent() - before;
    // One request covers 8 pieces. The upper bound lets each of the 8 connections fetch one such
    // request again: with 64 KiB pieces that would be 8 * 524288 = 4194304 bytes above the missing
    // ones. The lower bound holds because a missing piece can come only from the server.
    const int64_t perConnection = 8 * pieces->pieceSize;
    std::cout << "piece size " << pieces->pieceSize << ", missing " << pieces->missingBytes
              << ", fetched on resume " << resumed << "\n";
    EXPECT_GE(resumed, pieces->missingBytes);
    EXPECT_LE(resumed, pieces->missingBytes + 8 * perConnection);
}

TEST_F(DownloadManagerTest, RecordBehindARedirectStillMatchesTheUrlAskedFor) {
    const std::string body = MakeBody(4 * 1024 * 1024, 3);
    WriteAll(root_ / "setup.exe", body);
    NginxFiles nginx(root_, dir_, "256k", " location = /latest { return 302 /setup.exe; }");
    const std::string url = nginx.HttpsUrl("/latest");
    DownloadTaskHandle h = Add(url);
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitFor([&] { return task_->engine->bytes_download() > 512 * 1024; }, kRunTimeout));
    manager_.StopTask(h);
    ASSERT_TRUE(WaitRunEnded(*task_));
    // A run that had already completed would have left no record to read, so the test cannot go on
    // from another state.
    ASSERT_EQ(task_->state, kTask_Stopped);

    const auto record = ReadDownloadHistoryRecord(Cfg().wstring());
    ASSERT_TRUE(record);
    // The record holds both ends of the redirect: final_url is where the data came from, url is
    // what the task was given.
    EXPECT_EQ(record->finalUrl, pathconv::FromNative(nginx.HttpsUrl("/setup.exe")));
    ASSERT_TRUE(record->requestedUrl);
    EXPECT_EQ(*record->requestedUrl, pathconv::FromNative(url));
    // The URL asked for differs from the final one, so this match depends on the requested URL in
    // the record. False could also mean a failed removal, hence the checks that both files are
    // still there.
    EXPECT_FALSE(JudgeDeleteHistoryFile(pathconv::FromNative(url),
                                        static_cast<int64_t>(body.size()), target_.wstring()));
    EXPECT_TRUE(fs::exists(Tmp()));
    EXPECT_TRUE(fs::exists(Cfg()));

    // The kept files must still be usable after the judgement: the same task resumes through the
    // redirect and ends with the full body.
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(task_->state, kTask_Complete);
    EXPECT_EQ(Sha256(ReadAll(target_)), Sha256(body));
}

// A start that comes while a stopped run still winds down is taken, and runs once that run
// has ended; from the start on, the stopped run's last state is never what a query reads.
TEST_F(DownloadManagerTest, StartOnAStoppingTaskFollowsTheStoppedRun) {
    const std::string body = MakeBody(4 * 1024 * 1024, 3);
    RangeServer server(body, {.chunk = 16 * 1024, .pause = 10ms});
    DownloadTaskHandle h = Add(server.Url());
    ASSERT_TRUE(manager_.StartTask(h));
    ASSERT_TRUE(WaitFor([&] { return task_->engine->bytes_download() > 256 * 1024; }, kRunTimeout));
    manager_.StopTask(h);
    EXPECT_EQ(task_->state, kTask_Stopped);
    // At once, while the stopped run is still going (or has just ended): never refused.
    ASSERT_TRUE(manager_.StartTask(h));
    std::vector<int32_t> seen;
    ASSERT_TRUE(WaitFor(
        [&] {
            const int32_t state = task_->state;
            if (seen.empty() || seen.back() != state) {
                seen.push_back(state);
            }
            return state == kTask_Complete || state == kTask_Failed;
        },
        kRunTimeout));
    EXPECT_EQ(seen.front(), kTask_Starting);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kTask_Stopped), 0);
    EXPECT_EQ(seen.back(), kTask_Complete);
    ASSERT_TRUE(WaitRunEnded(*task_));
    EXPECT_EQ(Sha256(ReadAll(target_)), Sha256(body));
    // A second start while the new run goes on, unstopped, is refused as before.
    ASSERT_TRUE(manager_.StartTask(h));
    EXPECT_FALSE(manager_.StartTask(h));
    ASSERT_TRUE(WaitRunEnded(*task_));
}

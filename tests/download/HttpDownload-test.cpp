#include "download/HttpDownload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadTestSupport.h"
#include "download/RangeServer.h"
#include "platform/os/Process.h"
#include "platform/os/Utf8.h"
#include "support/TestPki.h"

using namespace downloadtest;
using namespace std::chrono_literals;

namespace {

// Points OpenSSL's default trust at the test CA, replacing any value already in the environment.
// An environment's SetUp runs before the first test, so the variable is in place before any HTTPS
// request is made.
class TrustTestCa : public ::testing::Environment {
public:
    void SetUp() override { setenv("SSL_CERT_FILE", testsupport::Pki().caBundle.c_str(), 1); }
};
// The variable exists only to run the registration during static initialization, before the tests
// start. GoogleTest takes ownership of the object, so it is not deleted here.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestCa);

// The meaning of a and b depends on the event: both are 0 for Start, Percent carries the
// percentage in a and 0 in b, and End carries the result in a and the elapsed whole seconds in b.
struct Event {
    int32_t event;
    int32_t a;
    int32_t b;
};

// Collects the events of one drive; owner of the DownloadParam.
struct Recorder {
    std::mutex mutex;
    std::vector<Event> events;
    // Optional hook that runs inside the callback, so a slow handler holds up the thread that
    // reports. Set it before the drive starts, since it is read without the lock.
    std::function<void(const Event&)> onEvent;

    // Static, so that it can be passed as a plain function pointer; the recorder comes back
    // through the owner pointer that SetUp put in the DownloadParam.
    static void Callback(int32_t event, int32_t a, int32_t b, void* owner) {
        auto* self = static_cast<Recorder*>(owner);
        {
            std::lock_guard<std::mutex> g(self->mutex);
            self->events.push_back({event, a, b});
        }
        // Called after the lock is released, because handlers call Count, which takes the same
        // non-recursive mutex and would deadlock. The event is already stored by then, so a
        // handler's count includes the event it is handling.
        if (self->onEvent) {
            self->onEvent({event, a, b});
        }
    }
    // Returns a copy made under the lock, so that a caller can walk it while a running drive adds
    // more.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> g(mutex);
        return events;
    }
    int Count(int32_t event) {
        int n = 0;
        for (const Event& e : Events()) {
            n += e.event == event;
        }
        return n;
    }
};

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// The log tells the outcomes of a stop apart: a cancelled drive logs only the first line, and a
// stop that finds the task complete logs both.
const char kCancelLine[] = "HttpDownload avhttp user maybe cancel.";
const char kAlmostLine[] = "HttpDownload avhttp cancel but almost complete.";

class HttpDownloadTest : public Sandbox {
protected:
    void SetUp() override {
        // Must come first: the paths below are built from the sandbox folder.
        Sandbox::SetUp();
        target_ = dir_ / "norvane-download.exe";
        root_ = dir_ / "www";
        fs::create_directories(root_);
        param_.connections = 8;
        param_.owner = &recorder_;
        param_.savePath = target_.wstring();
    }
    // The two side files of an unfinished download are named by adding to the whole target name,
    // as in norvane-download.exe.tmp.
    fs::path Tmp() const { return target_.string() + ".tmp"; }
    fs::path Cfg() const { return target_.string() + ".cfg"; }

    // Runs one drive to its end and returns the result from its End event, after checking that
    // this event is the last one and agrees with the returned bool. It needs the callback's
    // events, so a drive without a callback cannot go through here.
    int32_t Drive(const std::string& url) {
        param_.url = pathconv::FromNative(url);
        const bool ok = StartHttpDownload(&param_, &Recorder::Callback, nullptr);
        const auto events = recorder_.Events();
        // EXPECT and an explicit return, since ASSERT works only in functions returning void;
        // going on would call back() on an empty vector.
        EXPECT_FALSE(events.empty());
        if (events.empty()) {
            return 1;
        }
        EXPECT_EQ(events.back().event, kDownloadEvent_End);
        EXPECT_EQ(ok, events.back().a == kDownloadResult_Success);
        return events.back().a;
    }

    Recorder recorder_;
    DownloadParam param_;
    fs::path target_;
    fs::path root_;
};

}  // namespace

TEST_F(HttpDownloadTest, CompleteDownloadSendsStartPercentsThenEnd) {
    const std::string body = MakeBody(1024 * 1024);
    RangeServer server(body);
    // Replies are held for two polls, so that the driver sees the task downloading.
    server.Hold();
    std::thread opener([&] {
        // Drive blocks this test's thread, so the gate is opened from another one. The 60 s limit
        // keeps a drive that never reports from hanging the test.
        WaitFor([&] { return recorder_.Count(kDownloadEvent_Percent) >= 2; }, 60s);
        server.Open();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Drive(server.Url()), kDownloadResult_Success);
    const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    opener.join();

    const auto events = recorder_.Events();
    // Start, the two percents the gate waited for, and End make four.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().event, kDownloadEvent_Start);
    EXPECT_EQ(events.front().a, 0);
    EXPECT_EQ(events.front().b, 0);
    int last = 0;
    // Leaves out the first and the last event, which are checked on their own. Percentages may
    // repeat but never fall.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].event, kDownloadEvent_Percent);
        EXPECT_GE(events[i].a, last);
        EXPECT_LE(events[i].a, 100);
        EXPECT_EQ(events[i].b, 0);
        last = events[i].a;
    }
    // Elapsed whole seconds from before the start event, sleeps included.
    EXPECT_GE(events.back().b, static_cast<int>(wall.count()) - 1);
    // One second of slack either way covers rounding: a measured 1.7 s is cut to 1, so 0 to 2
    // pass.
    EXPECT_LE(events.back().b, static_cast<int>(wall.count()) + 1);
    EXPECT_GE(wall, 1600ms);  // at least two polls of 800 ms

    EXPECT_EQ(Sha256(ReadAll(target_)), Sha256(body));
    const std::string log = NewLog();
    EXPECT_NE(log.find("Download....\n"), std::string::npos) << log;
    EXPECT_NE(log.find("HttpDownload,ret = 0 (time = " + std::to_string(events.back().b) +
                       " \xC3\xEB)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(kCancelLine), std::string::npos);
}

TEST_F(HttpDownloadTest, UnreachableServerEndsFailed) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort()) + "/setup.exe";
    EXPECT_EQ(Drive(url), kDownloadResult_Failed);
    EXPECT_EQ(recorder_.Events().front().event, kDownloadEvent_Start);
    const std::string log = NewLog();
    EXPECT_NE(log.find("HttpDownload,ret = -4 (time = "), std::string::npos);
    // The cause as the engine gave it, before the end line.
    const size_t cause = log.find("HttpDownload failed: cannot connect: ");
    EXPECT_NE(cause, std::string::npos) << log;
    EXPECT_LT(cause, log.find("HttpDownload,ret = -4"));
    EXPECT_FALSE(fs::exists(Tmp()));
}

// Calls StartHttpDownload directly, since Drive fails when no events arrive.
TEST_F(HttpDownloadTest, NoCallbackStillReturnsTheResult) {
    RangeServer server(MakeBody(50000));
    param_.url = server.WideUrl();
    EXPECT_TRUE(StartHttpDownload(&param_, nullptr, nullptr));
    EXPECT_TRUE(recorder_.Events().empty());
    EXPECT_EQ(ReadAll(target_).size(), 50000u);
}

TEST_F(HttpDownloadTest, StopCancelsWithinOnePoll) {
    RangeServer server(MakeBody(500000));
    server.Hold();  // never answers: only the stop ends this drive
    std::chrono::steady_clock::time_point stoppedAt;
    recorder_.onEvent = [&](const Event& e) {
        // The count is 1 only during the first percent event, so exactly one stop is sent. This
        // matters because a second stop can change how a drive ends.
        if (e.event == kDownloadEvent_Percent && recorder_.Count(kDownloadEvent_Percent) == 1) {
            std::thread([&] {
                // Written before the stop is sent. As nothing else ends this drive, the value is
                // set by the time Drive returns and the test reads it.
                stoppedAt = std::chrono::steady_clock::now();
                StopHttpDownload();
            }).detach();
        }
    };
    EXPECT_EQ(Drive(server.Url()), kDownloadResult_Cancelled);
    const auto took = std::chrono::steady_clock::now() - stoppedAt;
    // One poll period (800 ms) and the grace period (500 ms), with room for a slow machine.
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 4000ms);
    const std::string log = NewLog();
    EXPECT_EQ(Occurrences(log, kCancelLine), 1u) << log;
    EXPECT_EQ(Occurrences(log, kAlmostLine), 0u) << log;
    EXPECT_NE(log.find("HttpDownload,ret = -5 (time = "), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(target_));
}

// The reply is let through just after a poll, the download completes while the driver
// sleeps, and the stop lands on the completed task before the next poll.
class StopOnCompletionTest : public HttpDownloadTest {
protected:
    // Sends the given number of stops between the completion and the driver's next poll. With a
    // poll at 0 ms, the gate opens at about 100 ms and the file is complete soon after, well
    // before the poll at 800 ms.
    int32_t DriveAndStop(int stops) {
        RangeServer server(MakeBody(200000));
        server.Hold();
        std::thread stopper([&] {
            WaitFor([&] { return recorder_.Count(kDownloadEvent_Percent) >= 1; }, 60s);
            std::this_thread::sleep_for(100ms);  // the driver has polled and sleeps
            server.Open();
            // The target path appears only on completion, as an unfinished download lies in the
            // .tmp file.
            WaitFor([&] { return fs::exists(target_); }, 60s);
            for (int i = 0; i < stops; ++i) {
                StopHttpDownload();
            }
        });
        const int32_t result = Drive(server.Url());
        // The thread uses the local server by reference, so it must end before this function
        // returns.
        stopper.join();
        return result;
    }
};

TEST_F(StopOnCompletionTest, StopLandingOnCompletionSucceeds) {
    EXPECT_EQ(DriveAndStop(1), kDownloadResult_Success);
    const std::string log = NewLog();
    EXPECT_EQ(Occurrences(log, kCancelLine), 1u) << log;
    EXPECT_EQ(Occurrences(log, kAlmostLine), 1u) << log;
    EXPECT_EQ(recorder_.Events().back().a, kDownloadResult_Success);
}

// Same timing as above with one more stop, and the result turns to Cancelled although the file is
// whole. Cancelled therefore does not prove that the target is absent.
TEST_F(StopOnCompletionTest, SecondStopForgetsTheStoppedTask) {
    EXPECT_EQ(DriveAndStop(2), kDownloadResult_Cancelled);
    const std::string log = NewLog();
    EXPECT_EQ(Occurrences(log, kCancelLine), 1u) << log;
    EXPECT_EQ(Occurrences(log, kAlmostLine), 0u) << log;
    EXPECT_TRUE(fs::exists(target_));  // complete all the same
}

TEST_F(HttpDownloadTest, StopWithoutDriveDoesNothing) {
    // Harmless in any order: before a drive, and twice after one.
    StopHttpDownload();
    RangeServer server(MakeBody(1000));
    EXPECT_EQ(Drive(server.Url()), kDownloadResult_Success);
    StopHttpDownload();
    StopHttpDownload();
}

// The window's road across a stop: the stale-file check, then the drive; stopped part way,
// then started again, and the second drive fetches only what is missing.
class ResumeTest : public HttpDownloadTest {
protected:
    void SetUp() override {
        HttpDownloadTest::SetUp();
        body_ = MakeBody(8 * 1024 * 1024, 11);
        WriteAll(root_ / "setup.exe", body_);
        // At 256 KiB/s on each of 8 connections, 8 MiB takes about 4 s, which leaves several polls
        // in which to stop part way.
        nginx_ = std::make_unique<NginxFiles>(root_, dir_, "256k");
        url_ = nginx_->HttpsUrl("/setup.exe");
    }

    // Expects a stopped drive to have left both side files, then resumes it and checks the content
    // and the traffic. A failed ASSERT leaves only this helper, so callers use it as their last
    // step.
    void ResumeToTheEnd() {
        ASSERT_TRUE(fs::exists(Tmp()));
        ASSERT_TRUE(fs::exists(Cfg()));
        const auto pieces = ReadRecordPieces(Cfg());
        ASSERT_TRUE(pieces);
        // Something must be missing and something already present, or the byte counts below would
        // prove nothing about resuming.
        ASSERT_GT(pieces->missingBytes, 0);
        ASSERT_LT(pieces->missingBytes, pieces->fileSize);
        // The record matches the URL and the size the server reports, so it stays.
        const int64_t size = GetHttpFileSize(pathconv::FromNative(url_));
        EXPECT_EQ(size, static_cast<int64_t>(body_.size()));
        EXPECT_FALSE(JudgeDeleteHistoryFile(pathconv::FromNative(url_), size, target_.wstring()));
        ASSERT_TRUE(fs::exists(Cfg()));

        // nginx may still be logging responses of the stopped drive; a baseline taken too early
        // would charge those bytes to the resume.
        const int64_t before = nginx_->SettledBodyBytesSent();
        // The second drive must not be stopped again, and old events must go, or a drive that sent
        // none would be judged by the earlier End.
        recorder_.onEvent = nullptr;
        {
            std::lock_guard<std::mutex> g(recorder_.mutex);
            recorder_.events.clear();
        }
        EXPECT_EQ(Drive(url_), kDownloadResult_Success);
        EXPECT_EQ(Sha256(ReadAll(target_)), Sha256(body_));
        EXPECT_FALSE(fs::exists(Tmp()));
        EXPECT_FALSE(fs::exists(Cfg()));

        const int64_t resumed = nginx_->SettledBodyBytesSent() - before;
        // One ranged request asks for up to 8 pieces; each connection may have one under
        // way beyond what was missing.
        const int64_t perConnection = 8 * pieces->pieceSize;
        std::cout << "piece size " << pieces->pieceSize << ", missing " << pieces->missingBytes
                  << ", fetched on resume " << resumed << "\n";
        EXPECT_GE(resumed, pieces->missingBytes);
        // With 8 connections the allowance is 8 times 8, or 64 pieces beyond the missing bytes.
        EXPECT_LE(resumed, pieces->missingBytes + param_.connections * perConnection);
    }

    std::string body_;
    std::unique_ptr<NginxFiles> nginx_;
    std::string url_;
};

TEST_F(ResumeTest, StoppedAndStartedAgainInTheSameProcess) {
    // Nothing has been downloaded yet, so there is no stale record to remove.
    EXPECT_FALSE(JudgeDeleteHistoryFile(pathconv::FromNative(url_),
                                        static_cast<int64_t>(body_.size()), target_.wstring()));
    std::atomic<bool> stopped{false};
    recorder_.onEvent = [&](const Event& e) {
        // Percent events at or above 25 keep coming, and the exchange lets only the first of them
        // stop the drive.
        if (e.event == kDownloadEvent_Percent && e.a >= 25 && !stopped.exchange(true)) {
            StopHttpDownload();  // on the download thread, as a retry does
        }
    };
    EXPECT_EQ(Drive(url_), kDownloadResult_Cancelled);
    ASSERT_TRUE(stopped);
    EXPECT_FALSE(fs::exists(target_));
    ResumeToTheEnd();
}

// Nothing in memory survives from the first drive, so the resume has to work from the .tmp and
// .cfg files alone.
TEST_F(ResumeTest, StoppedInOneProcessAndFinishedInAnother) {
    // The helper program is expected in the same folder as the running test binary.
    const fs::path helper =
        fs::read_symlink("/proc/self/exe").parent_path() / "download_stop_helper";
    auto pid = process::Spawn(helper.wstring(), {pathconv::FromNative(url_), target_.wstring(),
                                                 L"25", (dir_ / "helper-log").wstring()});
    ASSERT_TRUE(pid);
    auto status = process::Wait(*pid);
    ASSERT_TRUE(status);
    ASSERT_EQ(*status, 0);
    EXPECT_FALSE(fs::exists(target_));
    ResumeToTheEnd();
}

TEST_F(HttpDownloadTest, FileSizeComesFromTheHeadReply) {
    RangeServer server(MakeBody(123457));
    EXPECT_EQ(GetHttpFileSize(server.WideUrl()), 123457);
    const auto requests = server.Server().Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "HEAD");

    WriteAll(root_ / "setup.exe", MakeBody(77777));
    NginxFiles nginx(root_, dir_);
    EXPECT_EQ(GetHttpFileSize(pathconv::FromNative(nginx.HttpsUrl("/setup.exe"))), 77777);
}

// 5368709120 is 5 times 2^30; kept in 32 bits it would come out as 1073741824. The headers alone
// are enough, as no body is read.
TEST_F(HttpDownloadTest, FileSizeOfFiveGibibytesIsNotCut) {
    testsupport::TestHttpServer server;
    server.HandleDefault([](const testsupport::HttpRequest&, testsupport::HttpConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5368709120\r\n\r\n");
    });
    EXPECT_EQ(GetHttpFileSize(server.WideUrl("/big.exe")), 5368709120LL);
}

// A reply without a length and a server that cannot be reached both give 0, so a caller cannot
// tell them apart.
TEST_F(HttpDownloadTest, FileSizeIsZeroWithoutALength) {
    RangeServer noLength(MakeBody(1000), {.withLength = false});
    EXPECT_EQ(GetHttpFileSize(noLength.WideUrl()), 0);
    EXPECT_EQ(GetHttpFileSize(L"http://127.0.0.1:" + std::to_wstring(testsupport::UnusedPort()) +
                              L"/setup.exe"),
              0);
    // The status is not examined: an error page's length is the size.
    testsupport::TestHttpServer server;
    server.HandleDefault([](const testsupport::HttpRequest&, testsupport::HttpConnection& c) {
        c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n");
    });
    EXPECT_EQ(GetHttpFileSize(server.WideUrl("/none")), 9);
}

// The Install road with the real download driver and engine against the in-process test
// server: a download that completes, and the close question during a download and during
// the preparation.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "ProcessHelpers.h"
#include "WindowFixture.h"
#include "download/RangeServer.h"
#include "support/TestPki.h"

namespace windowtest {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

class EngineRoadTest : public WindowTest {
protected:
    void Start(const std::string& url) {
        StartWindow("en_US");
        window->SetDownloadUrl(utf8::Decode(url));
    }
    fs::path Save() const { return DataFolder() / "norvane-download.exe"; }
    bool ClickClose() {
        host->ClickAt(*window, {624, 22});
        return true;
    }
    std::size_t LogCount(const std::string& what) const { return Count(Log(), what); }
    // Driver runs begun, and those that ended cancelled.
    std::size_t Runs() const { return LogCount("Download...."); }
    std::size_t Cancelled() const { return LogCount("ret = -5"); }
    // An analytics collector on 127.0.0.1 that the window's events go to.
    std::unique_ptr<testsupport::TestHttpServer> Collect() {
        testsupport::UseTestTrust();
        const auto& pki = testsupport::Pki();
        auto collector = std::make_unique<testsupport::TestHttpServer>(
            testsupport::TestHttpServer::Tls(pki.server.cert, pki.server.key));
        collector->Handle("/mp/collect", [](const auto&, auto& conn) {
            conn.Send(testsupport::Response(204, ""));
        });
        CGA::GetInstance()->SetUrl(MakeGACollectUrl(
            L"127.0.0.1:" + std::to_wstring(collector->Port()), L"G-TEST", L"secret"));
        return collector;
    }
};

TEST_F(EngineRoadTest, DownloadCompletesAndFillsTheBarToNinety) {
    const std::string body = downloadtest::MakeBody(3 << 20);
    downloadtest::RangeServer server(body, {.chunk = 32 * 1024, .pause = 2ms});
    Start(server.Url());
    // The two events of the download reach the collector.
    auto collector = Collect();
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(host->PumpUntil([&] { return InstallationEntered(); }, 60s));
    // The whole body came, and the partial file became the installer.
    EXPECT_GE(server.BodyBytesSent(), static_cast<std::int64_t>(body.size()));
    EXPECT_NE(Log().find("ret = 0"), std::string::npos);
    EXPECT_FALSE(fs::exists(Save().string() + ".tmp"));
    EXPECT_FALSE(fs::exists(Save().string() + ".cfg"));
    EXPECT_NE(Log().find("HttpDownloadEnd\xA3\xBASuccess"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return collector->Requests().size() >= 2; }, 30s));
    std::string bodies;
    for (const auto& request : collector->Requests()) {
        EXPECT_EQ(request.method, "POST");
        bodies += request.body;
    }
    EXPECT_NE(bodies.find("Downloader_Start_Install"), std::string::npos) << bodies;
    EXPECT_NE(bodies.find("Downloader_Installed"), std::string::npos) << bodies;
    EXPECT_NE(bodies.find("Astrel for Android (Windows version)"), std::string::npos) << bodies;
    // The test's body is no signed installer: the failed-download question's default
    // (Abort) closes the window.
    EXPECT_TRUE(host->PumpUntil([&] { return !ui::IsWindow(window); }, 60s));
}

TEST_F(EngineRoadTest, FailedDownloadAnsweredIgnoreGoesHome) {
    downloadtest::RangeServer server("", {.status = 404});
    Start(server.Url());
    host->PushMessageBoxAnswer(ui::IDIGNORE);
    setenv("PATH", ("/nonexistent:" + std::string(std::getenv("PATH"))).c_str(), 1);
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(
        host->PumpUntil([&] { return window->CurrentState == kWindow_Init && Page() == 0; }, 60s));
    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    EXPECT_EQ(host->MessageBoxes()[0].flags, 0x32u);
}

// Slow enough that the question comes while the download runs.
downloadtest::RangeServerOptions Slow() {
    return {.chunk = 8 * 1024, .pause = 60ms};
}

TEST_F(EngineRoadTest, CloseQuestionAnsweredNoResumesFromThePartialFile) {
    const std::string body = downloadtest::MakeBody(4 << 20);
    downloadtest::RangeServer server(body, Slow());
    Start(server.Url());
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(host->PumpUntil([&] { return window->ProgressBar->GetValue() >= 18; }, 60s));
    std::int64_t sentAtQuestion = 0;
    host->SetMessageBoxHandler([&](const ui::headless::MessageBoxCall& box) {
        if (box.flags == 0x32u) {
            return ui::IDABORT;  // the unsigned test body's failed-download question
        }
        EXPECT_EQ(box.text, window->LangManager.GetText(L"STR_CLOSE_TIP2"));
        // The download is stopped before the question: its record is on disk, and the
        // stopped run ends (the box's own loop runs meanwhile) before the answer.
        EXPECT_TRUE(WaitFor([&] { return fs::exists(Save().string() + ".cfg"); }, 10s));
        EXPECT_TRUE(host->PumpUntil([&] { return Cancelled() == 1; }, 20s));
        sentAtQuestion = server.BodyBytesSent();
        return ui::IDNO;
    });
    ClickClose();
    ASSERT_TRUE(host->PumpUntil([&] { return InstallationEntered(); }, 90s));
    EXPECT_FALSE(fs::exists(Save().string() + ".tmp"));
    // Resumed: what came after the question is less than the whole body again.
    EXPECT_LT(server.BodyBytesSent() - sentAtQuestion, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(Runs(), 2u);
    EXPECT_EQ(LogCount("HttpDownloadEnd\xA3\xBASuccess"), 1u);
    EXPECT_TRUE(host->PumpUntil([&] { return !ui::IsWindow(window); }, 60s));
}

// No, answered at once and after random delays (the box's own loop running meanwhile, as
// a real dialog's does), each time the download runs: it resumes every time from its
// partial file and ends in one success.
TEST_F(EngineRoadTest, CloseQuestionAnsweredNoAgainAndAgainEndsInOneSuccess) {
    constexpr int kRepeats = 20;
    const std::string body = downloadtest::MakeBody(4 << 20);
    downloadtest::RangeServer server(body, {.chunk = 4 * 1024, .pause = 10ms});
    Start(server.Url());
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(0, 2000);
    int asked = 0;
    std::int64_t sentAtLastAnswer = 0;
    host->SetMessageBoxHandler([&](const ui::headless::MessageBoxCall& box) {
        if (box.flags == 0x32u) {
            return ui::IDABORT;  // the unsigned test body's failed-download question
        }
        // The first answer comes at once; the others after a random delay.
        const int delay = asked++ == 0 ? 0 : delayMs(random);
        std::cout << "question " << asked << ": No after " << delay << " ms\n";
        host->PumpUntil([] { return false; }, std::chrono::milliseconds(delay));
        sentAtLastAnswer = server.BodyBytesSent();
        return ui::IDNO;
    });
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    for (int i = 0; i < kRepeats; ++i) {
        // The latest run transfers: its first bytes after the last answer have come.
        const std::int64_t before = server.BodyBytesSent();
        ASSERT_TRUE(host->PumpUntil(
            [&] {
                return Runs() == static_cast<std::size_t>(i + 1) &&
                       server.BodyBytesSent() > before + 160 * 1024;
            },
            60s))
            << "repetition " << i;
        ASSERT_FALSE(InstallationEntered()) << "the body is too small for the repetitions";
        if (i > 0) {
            // Each run goes on from the partial file and the record the last one left.
            EXPECT_TRUE(fs::exists(Save().string() + ".tmp")) << "repetition " << i;
            EXPECT_TRUE(fs::exists(Save().string() + ".cfg")) << "repetition " << i;
        }
        ClickClose();
        host->Pump();
    }
    ASSERT_TRUE(host->PumpUntil([&] { return InstallationEntered(); }, 120s));
    EXPECT_EQ(asked, kRepeats);
    // Every stopped run ended as cancelled, the last one completed, and nothing closed
    // the window on its own.
    EXPECT_EQ(Runs(), static_cast<std::size_t>(kRepeats + 1));
    EXPECT_EQ(Cancelled(), static_cast<std::size_t>(kRepeats));
    EXPECT_EQ(LogCount("ret = -2"), 0u);
    EXPECT_EQ(LogCount("ret = 0"), 1u);
    EXPECT_EQ(LogCount("JudgeDeleteHistoryFile strDownloadUrl"), 1u);
    EXPECT_EQ(LogCount("HttpDownloadEnd\xA3\xBASuccess"), 1u);
    EXPECT_FALSE(fs::exists(Save().string() + ".tmp"));
    EXPECT_FALSE(fs::exists(Save().string() + ".cfg"));
    // Each stopped run recorded what had arrived, so the last run fetched only the rest.
    const std::int64_t lastRun = server.BodyBytesSent() - sentAtLastAnswer;
    std::cout << "body " << body.size() << ", sent " << server.BodyBytesSent()
              << ", after the last answer " << lastRun << "\n";
    EXPECT_LT(lastRun, static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(host->PumpUntil([&] { return !ui::IsWindow(window); }, 60s));
}

// No while the size query is still unanswered: nothing was stopped, so nothing is
// restarted; the preparation goes on and starts the one download.
TEST_F(EngineRoadTest, CloseQuestionAnsweredNoDuringThePreparationStartsOneDownload) {
    const std::string body = downloadtest::MakeBody(1 << 20);
    downloadtest::RangeServer server(body);
    Start(server.Url());
    auto collector = Collect();
    server.Hold();
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(host->PumpUntil([&] { return server.Waiting() == 1; }, 30s));
    host->PushMessageBoxAnswer(ui::IDNO);
    ClickClose();
    host->Pump();
    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    EXPECT_EQ(host->MessageBoxes()[0].text, window->LangManager.GetText(L"STR_CLOSE_TIP2"));
    EXPECT_TRUE(window->RoadState().preparing);
    EXPECT_FALSE(window->RoadState().downloading);
    auto methods = [&] {
        std::vector<std::string> out;
        for (const auto& request : server.Server().Requests()) {
            out.push_back(request.method);
        }
        return out;
    };
    // Only the held size query has come.
    EXPECT_EQ(methods(), std::vector<std::string>{"HEAD"});
    EXPECT_EQ(Runs(), 0u);
    server.Open();
    ASSERT_TRUE(host->PumpUntil([&] { return InstallationEntered(); }, 60s));
    const std::vector<std::string> seen = methods();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "HEAD");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "HEAD"), 1);
    EXPECT_EQ(Runs(), 1u);
    EXPECT_EQ(LogCount("HttpDownloadEnd\xA3\xBASuccess"), 1u);
    EXPECT_EQ(LogCount("JudgeDeleteHistoryFile strDownloadUrl"), 1u) << Log();
    EXPECT_TRUE(host->PumpUntil([&] { return !ui::IsWindow(window); }, 60s));
    // Each analytics event once.
    ASSERT_TRUE(WaitFor([&] { return collector->Requests().size() >= 2; }, 30s));
    std::string bodies;
    for (const auto& request : collector->Requests()) {
        bodies += request.body;
    }
    EXPECT_EQ(Count(bodies, "Downloader_Start_Install"), 1u) << bodies;
    EXPECT_EQ(Count(bodies, "Downloader_Installed"), 1u) << bodies;
}

// Yes while the size query is still unanswered: the window closes, and the preparation's
// late answer starts nothing; an earlier partial file and its record stay.
TEST_F(EngineRoadTest, CloseQuestionAnsweredYesDuringThePreparationStartsNothing) {
    const std::string body = downloadtest::MakeBody(1 << 20);
    downloadtest::RangeServer server(body);
    Start(server.Url());
    std::ofstream(Save().string() + ".tmp") << "partial";
    std::ofstream(Save().string() + ".cfg") << "record";
    server.Hold();
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(host->PumpUntil([&] { return server.Waiting() == 1; }, 30s));
    host->PushMessageBoxAnswer(ui::IDYES);
    ClickClose();
    host->Pump();
    ASSERT_FALSE(ui::IsWindow(window));
    server.Open();
    // The preparation ends (its size query answered) and posts to the window that has
    // gone: nothing follows.
    ASSERT_TRUE(WaitFor([&] { return LogCount("get disk size end") == 1; }, 30s));
    host->Pump();
    EXPECT_EQ(Runs(), 0u);
    EXPECT_EQ(server.Server().Requests().size(), 1u);
    EXPECT_EQ(ReadFile(Save().string() + ".tmp"), "partial");
    EXPECT_EQ(ReadFile(Save().string() + ".cfg"), "record");
}

TEST_F(EngineRoadTest, CloseQuestionAnsweredYesKeepsThePartialFileAndRecord) {
    const std::string body = downloadtest::MakeBody(4 << 20);
    downloadtest::RangeServer server(body, Slow());
    Start(server.Url());
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(host->PumpUntil([&] { return window->ProgressBar->GetValue() >= 18; }, 60s));
    host->PushMessageBoxAnswer(ui::IDYES);
    ClickClose();
    ASSERT_TRUE(host->PumpUntil([&] { return !ui::IsWindow(window); }, 30s));
    EXPECT_TRUE(WaitFor([&] { return fs::exists(Save().string() + ".cfg"); }, 20s));
    EXPECT_TRUE(fs::exists(Save().string() + ".tmp"));
    EXPECT_FALSE(fs::exists(Save()));
    // The run that was stopped winds down without touching the closed window; the test
    // ends once it has returned, before the process's exit frees what it logs with.
    EXPECT_TRUE(WaitFor([&] { return Cancelled() == 1; }, 30s));
    host->Pump();
    // Nothing started afterwards, and the stopped run left its files.
    EXPECT_EQ(Runs(), 1u);
    EXPECT_TRUE(fs::exists(Save().string() + ".tmp"));
    EXPECT_TRUE(fs::exists(Save().string() + ".cfg"));
}

}  // namespace
}  // namespace windowtest

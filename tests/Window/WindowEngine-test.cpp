// The Install road with the real download driver and engine against the in-process test
// server: a download that completes, and the close question during a download.
#include <gtest/gtest.h>

#include "ProcessHelpers.h"
#include "WindowFixture.h"
#include "download/RangeServer.h"
#include "support/TestPki.h"

namespace windowtest {
namespace {

using namespace std::chrono_literals;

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
};

TEST_F(EngineRoadTest, DownloadCompletesAndFillsTheBarToNinety) {
    const std::string body = downloadtest::MakeBody(3 << 20);
    downloadtest::RangeServer server(body, {.chunk = 32 * 1024, .pause = 2ms});
    Start(server.Url());
    // The two events of the download reach the collector.
    testsupport::UseTestTrust();
    const auto& pki = testsupport::Pki();
    testsupport::TestHttpServer collector(
        testsupport::TestHttpServer::Tls(pki.server.cert, pki.server.key));
    collector.Handle("/mp/collect",
                     [](const auto&, auto& conn) { conn.Send(testsupport::Response(204, "")); });
    CGA::GetInstance()->SetUrl(
        MakeGACollectUrl(L"127.0.0.1:" + std::to_wstring(collector.Port()), L"G-TEST", L"secret"));
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(host->PumpUntil([&] { return InstallationEntered(); }, 60s));
    // The whole body came, and the partial file became the installer.
    EXPECT_GE(server.BodyBytesSent(), static_cast<std::int64_t>(body.size()));
    EXPECT_NE(Log().find("ret = 0"), std::string::npos);
    EXPECT_FALSE(fs::exists(Save().string() + ".tmp"));
    EXPECT_FALSE(fs::exists(Save().string() + ".cfg"));
    EXPECT_NE(Log().find("HttpDownloadEnd\xA3\xBASuccess"), std::string::npos);
    ASSERT_TRUE(WaitFor([&] { return collector.Requests().size() >= 2; }, 30s));
    std::string bodies;
    for (const auto& request : collector.Requests()) {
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
        // The download is stopped before the question: its record is on disk.
        EXPECT_TRUE(WaitFor([&] { return fs::exists(Save().string() + ".cfg"); }, 10s));
        // A person's answer takes a moment: the stopped run has ended by then.
        std::this_thread::sleep_for(1500ms);
        sentAtQuestion = server.BodyBytesSent();
        return ui::IDNO;
    });
    ClickClose();
    ASSERT_TRUE(host->PumpUntil([&] { return InstallationEntered(); }, 90s));
    EXPECT_FALSE(fs::exists(Save().string() + ".tmp"));
    // Resumed: what came after the question is less than the whole body again.
    EXPECT_LT(server.BodyBytesSent() - sentAtQuestion, static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(host->PumpUntil([&] { return !ui::IsWindow(window); }, 60s));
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
    EXPECT_TRUE(WaitFor([&] { return Log().find("ret = -5") != std::string::npos; }, 30s));
}

}  // namespace
}  // namespace windowtest

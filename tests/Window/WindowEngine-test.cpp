// The Install road with the real download driver and engine against the in-process test
// server: a download that completes, and the close question during a download.
#include <gtest/gtest.h>

#include "ProcessHelpers.h"
#include "WindowFixture.h"
#include "download/RangeServer.h"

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
    std::vector<int> values;
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(host->PumpUntil(
        [&] {
            values.push_back(window->ProgressBar->GetValue());
            return window->CurrentState == kWindow_Installing &&
                   window->ProgressBar->GetValue() == 90 && Text(L"label_progress") == L"90 %";
        },
        60s));
    EXPECT_EQ(Text(L"label_progress"), L"90 %");
    EXPECT_EQ(downloadtest::Sha256(ReadFile(Save())), downloadtest::Sha256(body));
    EXPECT_FALSE(fs::exists(Save().string() + ".tmp"));
    EXPECT_FALSE(fs::exists(Save().string() + ".cfg"));
    EXPECT_TRUE(host->MessageBoxes().empty());
    EXPECT_NE(Log().find("HttpDownloadEnd\xA3\xBASuccess"), std::string::npos);
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_LE(values[i - 1], values[i]) << "the bar went back";
    }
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
        EXPECT_EQ(box.text, window->LangManager.GetText(L"STR_CLOSE_TIP2"));
        // The download is stopped before the question: its record is on disk.
        EXPECT_TRUE(WaitFor([&] { return fs::exists(Save().string() + ".cfg"); }, 10s));
        // A person's answer takes a moment: the stopped run has ended by then.
        std::this_thread::sleep_for(1500ms);
        sentAtQuestion = server.BodyBytesSent();
        return ui::IDNO;
    });
    ClickClose();
    ASSERT_TRUE(host->PumpUntil(
        [&] {
            return window->CurrentState == kWindow_Installing &&
                   window->ProgressBar->GetValue() == 90 && Text(L"label_progress") == L"90 %";
        },
        90s));
    EXPECT_TRUE(ui::IsWindow(window));
    EXPECT_EQ(downloadtest::Sha256(ReadFile(Save())), downloadtest::Sha256(body));
    // Resumed: what came after the question is less than the whole body again.
    EXPECT_LT(server.BodyBytesSent() - sentAtQuestion, static_cast<std::int64_t>(body.size()));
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
    // The run that was stopped winds down without touching the closed window.
    std::this_thread::sleep_for(1s);
}

}  // namespace
}  // namespace windowtest

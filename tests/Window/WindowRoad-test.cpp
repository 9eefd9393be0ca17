// The road from the Install click to the download's outcome and back, and closing, on the
// headless host with the download driver scripted: the window's handling of each result,
// of each answer and of the close requests, across its threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "ProcessHelpers.h"
#include "ScriptedDriver.h"
#include "WindowFixture.h"
#include "support/TestHttpServer.h"

namespace windowtest {
namespace {

using namespace std::chrono_literals;

class RoadTest : public WindowTest {
protected:
    void SetUp() override {
        scripted::Reset();
        // xdg-open stands in for the browser: it records the URL it was given.
        bin = fs::path(::testing::TempDir()) / ("road-bin-" + std::to_string(getpid()));
        fs::create_directories(bin);
        opened = bin / "opened.txt";
        // Each start appends one line, so Opened() can tell how many pages were opened and in
        // which order. The temporary stream closes at the end of the statement, so the script is
        // complete before it is made executable.
        std::ofstream(bin / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        std::string path = bin.string() + ":" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
    }

    void Start() {
        StartWindow("en_US");
        window->SetDownloadUrl(L"https://127.0.0.1:1/product.exe");
    }

    // Reads the expected text from the window's own language data, so the checks compare which
    // message is shown, not its wording. Needs Start first.
    std::wstring T(const wchar_t* key) const { return window->LangManager.GetText(key); }

    // Install, then pump until the window is at rest in `state` or the driver has done
    // `runs` runs.
    bool PumpUntil(const std::function<bool()>& done) { return host->PumpUntil(done, 30s); }

    // The close button of the page on show (each page has one, at the same place).
    bool ClickClose() {
        // Clicks a point, not a named control, so it works on whichever page is shown. The result
        // is fixed at true; whether the click took effect shows only in what the test checks next.
        host->ClickAt(*window, {624, 22});
        return true;
    }

    // The file is closed when the statement ends, so its one byte is on disk before the caller
    // goes on. An existing file is cut to that byte.
    void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

    // Gives an empty list while the record does not exist yet, because ReadFile returns an empty
    // string for a missing file. Tests can therefore poll it.
    std::vector<std::string> Opened() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(opened));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    fs::path bin, opened;
};

TEST(WindowPathCheck, RefusesOnlyAMissingParent) {
    fs::path dir = fs::path(::testing::TempDir()) / ("pathcheck-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "here");
    std::ofstream(dir / "file") << "x";
    // valid is the expected return value, exists the expected output. A missing last folder is
    // valid but does not exist (1, 0); a missing parent, or a parent that is a plain file, gives
    // 0, 0. A trailing slash changes nothing, and the root passes although it has no parent above
    // it.
    struct Case {
        fs::path path;
        int valid;
        int exists;
    } cases[] = {
        {dir / "here", 1, 1},         {dir / "here" / "", 1, 1},
        {dir / "new", 1, 0},          {dir / "missing" / "new", 0, 0},
        {dir / "file" / "new", 0, 0}, {"/", 1, 1},
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects, so a call that leaves the output unset fails the
        // check below.
        int exists = -1;
        EXPECT_EQ(CheckPathValid(c.path.wstring(), &exists), c.valid) << c.path;
        EXPECT_EQ(exists, c.exists) << c.path;
    }
}

TEST_F(RoadTest, MissingParentShowsThePathTipAndStartsNothing) {
    Start();
    // The fixture creates root but not root/missing, so the parent of the chosen folder does not
    // exist.
    window->PathEdit->SetText((root / "missing" / "Product").wstring());
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    host->Pump();
    EXPECT_TRUE(Visible(L"label_tip"));
    EXPECT_EQ(Text(L"label_tip"), T(L"STR_PATH_INVALID"));
    EXPECT_TRUE(Visible(L"bottomLayout"));
    EXPECT_EQ(window->CurrentState, kWindow_Init);
    // The refused path has still been taken over from the edit box, with a slash added at its end.
    EXPECT_EQ(window->GetInstallPath(), (root / "missing" / "Product").wstring() + L"/");
    EXPECT_TRUE(host->ActiveTimers().empty());
    // That nothing starts cannot be waited for, so a worker thread gets a moment in which a size
    // query or a run would show up.
    std::this_thread::sleep_for(100ms);
    host->Pump();
    EXPECT_TRUE(scripted::SizeQueries().empty());
    EXPECT_TRUE(scripted::Runs().empty());

    // A missing last folder passes; the tip goes.
    scripted::SetScript([](int, const auto&) { return kDownloadResult_Cancelled; });
    window->PathEdit->SetText((root / "Product").wstring());
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    EXPECT_FALSE(Visible(L"label_tip"));
    EXPECT_EQ(window->CurrentState, kWindow_Downloading);
    // Lets the run end before the test does, so that the driver is not still busy when the fixture
    // is torn down.
    EXPECT_TRUE(PumpUntil([] { return scripted::Finished() == 1; }));
}

TEST_F(RoadTest, StorageShortfallShowsTheRequiredSizeAndGoesBackHome) {
    Start();
    int freeMB = 0;
    ASSERT_TRUE(GetDiskFreeSpaceMB(window->GetInstallPath(), freeMB));
    // Well beyond the free space, which other tests change meanwhile.
    const std::int64_t sizeMB = freeMB / 3 + 2048;
    scripted::SetFileSize(sizeMB << 20);
    host->PushMessageBoxAnswer(ui::IDOK);
    // The size query is held until the progress page has been seen.
    scripted::HoldSizeQueries(true);
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    EXPECT_EQ(Page(), 1);
    scripted::HoldSizeQueries(false);
    ASSERT_TRUE(PumpUntil([&] { return window->CurrentState == kWindow_Init && Page() == 0; }));
    auto boxes = host->MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, T(L"STR_STORAGE") + L" " + std::to_wstring(3 * sizeMB) + L" MB");
    EXPECT_EQ(boxes[0].caption, window->GetWindowTitle());
    EXPECT_EQ(boxes[0].flags, ui::MB_OK);
    EXPECT_TRUE(boxes[0].hasOwner);
    EXPECT_EQ(Page(), 0);
    EXPECT_EQ(Text(L"label_progress"), L"0 %");
    EXPECT_TRUE(scripted::Runs().empty());
    EXPECT_EQ(scripted::SizeQueries(), std::vector<std::wstring>{window->GetDownloadUrl()});
    EXPECT_NE(Log().find("filesize:" + std::to_string(sizeMB) + "MB--FreeSize:"),
              std::string::npos);
}

TEST_F(RoadTest, CompletedDownloadFillsTheBarToItsShareAndInstalls) {
    Start();
    std::vector<int> shown;
    scripted::SetScript([&](int, const std::function<void(int)>& percent) {
        for (int p : {1, 2, 50, 99, 100}) {
            percent(p);
            shown.push_back(window->ProgressBar->GetValue());
        }
        return kDownloadResult_Success;
    });
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(PumpUntil([] { return scripted::Finished() == 1; }));
    EXPECT_EQ(shown, (std::vector<int>{0, 1, 45, 89, 90}));
    ASSERT_TRUE(PumpUntil([&] { return InstallationEntered(); }));
    auto runs = scripted::Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].connections, 8);
    EXPECT_EQ(runs[0].owner, window);
    EXPECT_EQ(runs[0].url, L"https://127.0.0.1:1/product.exe");
    EXPECT_EQ(runs[0].savePath, window->DataFolder + L"norvane-download.exe");
    std::string log = Log();
    EXPECT_NE(log.find("HttpDownloadEnd\xA3\xBASuccess"), std::string::npos);
    // The scripted download wrote no installer: its signature check fails, and the
    // failed-download question's default (Abort) closes the window.
    ASSERT_TRUE(PumpUntil([&] { return !ui::IsWindow(window); }));
    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    EXPECT_EQ(host->MessageBoxes()[0].flags, 0x32u);
}

TEST_F(RoadTest, FailureAnsweredRetryStartsANewRunKeepingThePartialFile) {
    Start();
    const fs::path save = DataFolder() / "norvane-download.exe";
    scripted::SetScript([&](int index, const auto& percent) {
        if (index == 0) {
            percent(30);
            Touch(save.string() + ".tmp");
            Touch(save.string() + ".cfg");
            Touch(save);
            return kDownloadResult_Failed;
        }
        // The new run finds the partial file and its record.
        EXPECT_TRUE(fs::exists(save.string() + ".tmp"));
        EXPECT_TRUE(fs::exists(save.string() + ".cfg"));
        EXPECT_FALSE(fs::exists(save));
        percent(100);
        return kDownloadResult_Success;
    });
    host->PushMessageBoxAnswer(ui::IDRETRY);
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(PumpUntil([] { return scripted::Finished() == 2; }));
    host->Pump();
    auto boxes = host->MessageBoxes();
    ASSERT_GE(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, T(L"STR_NETWORK_ERROR") + L"\n\n" + T(L"STR_OPERATE_TIP"));
    EXPECT_EQ(boxes[0].flags, 0x32u);
    EXPECT_EQ(boxes[0].caption, window->GetWindowTitle());
    auto runs = scripted::Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].url, runs[0].url);
    EXPECT_EQ(runs[1].savePath, runs[0].savePath);
    EXPECT_EQ(scripted::StopCalls(), 1);
    EXPECT_EQ(scripted::SizeQueries().size(), 1u);  // no new size query for a retry
    EXPECT_TRUE(PumpUntil([&] { return InstallationEntered(); }));
    // No installer was written: the signature check fails and Abort (the default) closes.
    EXPECT_TRUE(PumpUntil([&] { return !ui::IsWindow(window); }));
    EXPECT_NE(Log().find("HttpDownloadEnd\xA3\xBA"
                         "Failed"),
              std::string::npos);
}

TEST_F(RoadTest, FailureAnsweredIgnoreOpensTheUrlAndGoesHome) {
    Start();
    const fs::path save = DataFolder() / "norvane-download.exe";
    scripted::SetScript([&](int, const auto& percent) {
        percent(40);
        Touch(save);
        Touch(save.string() + ".tmp");
        Touch(DataFolder() / "temp.progress");
        return kDownloadResult_Failed;
    });
    host->PushMessageBoxAnswer(ui::IDIGNORE);
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    // The run's end, the state and the page are waited for together, since the way home goes on
    // after the driver has returned.
    ASSERT_TRUE(PumpUntil([&] {
        return scripted::Finished() == 1 && window->CurrentState == kWindow_Init && Page() == 0;
    }));
    EXPECT_EQ(Page(), 0);
    EXPECT_EQ(Text(L"label_progress"), L"0 %");
    EXPECT_FALSE(fs::exists(save));
    EXPECT_FALSE(fs::exists(DataFolder() / "temp.progress"));
    // Going home removes the finished file and the progress file but leaves the partial download.
    EXPECT_TRUE(fs::exists(save.string() + ".tmp"));
    ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); }, 10s));
    EXPECT_EQ(Opened(), std::vector<std::string>{"https://127.0.0.1:1/product.exe"});
    // Install can be clicked again.
    EXPECT_TRUE(Enabled(L"btn_install"));
    scripted::SetScript([](int, const auto&) { return kDownloadResult_Cancelled; });
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    EXPECT_EQ(window->CurrentState, kWindow_Downloading);
    ASSERT_TRUE(PumpUntil([] { return scripted::Finished() == 2; }));
}

TEST_F(RoadTest, FailureAnsweredAbortClosesWithoutAQuestion) {
    Start();
    scripted::SetScript([](int, const auto&) { return kDownloadResult_Failed; });
    host->PushMessageBoxAnswer(ui::IDABORT);
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(PumpUntil([&] { return !ui::IsWindow(window); }));
    // The only box is the one about the failure: Abort closes the window without asking the close
    // question as well.
    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    EXPECT_EQ(host->MessageBoxes()[0].flags, 0x32u);
}

TEST_F(RoadTest, IncompleteClosesAndCancelledChangesNothing) {
    Start();
    scripted::SetScript([](int index, const auto&) {
        return index == 0 ? kDownloadResult_Cancelled : kDownloadResult_Incomplete;
    });
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(PumpUntil([] { return scripted::Finished() == 1; }));
    // Handles whatever the cancelled run may have posted, so that the checks below see its full
    // effect.
    host->Pump();
    EXPECT_TRUE(ui::IsWindow(window));
    EXPECT_EQ(window->CurrentState, kWindow_Downloading);
    // The window still counts as downloading after the cancelled run, so the second run is started
    // directly and not through the Install button.
    ASSERT_TRUE(window->StartDownloadThread(window->GetDownloadUrl(), window->GetSavePath()));
    ASSERT_TRUE(PumpUntil([&] { return !ui::IsWindow(window); }));
    EXPECT_TRUE(host->MessageBoxes().empty());
}

TEST_F(RoadTest, EmptyDownloadUrlGetsTheFailedDownloadChoices) {
    Start();
    window->SetDownloadUrl(L"");
    // Retry prepares again (still no URL), then Ignore gives up.
    host->PushMessageBoxAnswer(ui::IDRETRY);
    host->PushMessageBoxAnswer(ui::IDIGNORE);
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(PumpUntil([&] { return window->CurrentState == kWindow_Init && Page() == 0; }));
    EXPECT_EQ(host->MessageBoxes().size(), 2u);
    // Retry repeats the preparation here, size query included. After a failed run, Retry starts
    // the driver again without a new query.
    EXPECT_EQ(scripted::SizeQueries().size(), 2u);
    EXPECT_TRUE(scripted::Runs().empty());
    EXPECT_EQ(Page(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Opened().empty());  // nothing to open
}

// The first three requests have no queued answer, and the window stays open after each. On this
// page there is no download to stop, so the stop count remains 0. Yes then closes the window and
// deletes the installer file planted just before.
TEST_F(RoadTest, CloseQuestionOnTheHomePage) {
    Start();
    // No keeps the window and starts nothing; the close button, Escape and the window
    // manager's close all ask.
    ASSERT_TRUE(ClickClose());
    host->Pump();
    host->KeyDown(*window, ui::VK_ESCAPE);
    host->Pump();
    host->RequestClose(*window);
    host->Pump();
    auto boxes = host->MessageBoxes();
    ASSERT_EQ(boxes.size(), 3u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.text, T(L"STR_CLOSE_TIP1"));
        EXPECT_EQ(box.flags, 0x24u);
    }
    EXPECT_TRUE(ui::IsWindow(window));
    EXPECT_EQ(scripted::StopCalls(), 0);
    Touch(DataFolder() / "norvane-download.exe");
    host->PushMessageBoxAnswer(ui::IDYES);
    ASSERT_TRUE(ClickClose());
    host->Pump();
    EXPECT_FALSE(ui::IsWindow(window));
    EXPECT_FALSE(fs::exists(DataFolder() / "norvane-download.exe"));
}

// The first run pauses at the question and ends as cancelled, as the driver does when
// stopped; later runs complete.
scripted::Script PausedThenCompletes(std::atomic<bool>& paused) {
    return [&paused](int index, const std::function<void(int)>& percent) {
        if (index == 0) {
            percent(20);
            // The count is read before paused is set. The other way round, the test could click
            // close and stop the driver first; the wait would then start from the new count and
            // run into its time limit.
            int before = scripted::StopCalls();
            paused = true;
            EXPECT_TRUE(scripted::WaitForStop(before, 30s));
            return kDownloadResult_Cancelled;
        }
        percent(100);
        return kDownloadResult_Success;
    };
}

TEST_F(RoadTest, CloseDuringTheDownloadAnsweredNoResumes) {
    Start();
    std::atomic<bool> paused{false};
    scripted::SetScript(PausedThenCompletes(paused));
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(PumpUntil([&] { return paused.load(); }));
    host->SetMessageBoxHandler([&](const ui::headless::MessageBoxCall& box) {
        if (box.flags == 0x32u) {
            return ui::IDABORT;  // the scripted download wrote no installer to check
        }
        // The download stops before the question is shown.
        EXPECT_EQ(scripted::StopCalls(), 1);
        EXPECT_EQ(box.text, T(L"STR_CLOSE_TIP2"));
        return ui::IDNO;
    });
    ASSERT_TRUE(ClickClose());
    ASSERT_TRUE(PumpUntil([] { return scripted::Finished() == 2; }));
    EXPECT_EQ(scripted::Runs().size(), 2u);
    // The window stayed: the resumed run's success took it into the installation.
    EXPECT_TRUE(PumpUntil([&] { return InstallationEntered(); }));
    EXPECT_TRUE(PumpUntil([&] { return !ui::IsWindow(window); }));
}

TEST_F(RoadTest, CloseDuringTheDownloadAnsweredYesKeepsThePartialFile) {
    Start();
    const fs::path save = DataFolder() / "norvane-download.exe";
    Touch(save.string() + ".tmp");
    Touch(save.string() + ".cfg");
    Touch(DataFolder() / "temp.progress");
    std::atomic<bool> paused{false};
    scripted::SetScript(PausedThenCompletes(paused));
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(PumpUntil([&] { return paused.load(); }));
    host->PushMessageBoxAnswer(ui::IDYES);
    ASSERT_TRUE(ClickClose());
    // The closed window alone is not enough: the script refers to paused on this test's stack, so
    // the run must have ended before the test returns.
    ASSERT_TRUE(PumpUntil([&] { return !ui::IsWindow(window) && scripted::Finished() == 1; }));
    EXPECT_EQ(scripted::Runs().size(), 1u);
    EXPECT_TRUE(fs::exists(save.string() + ".tmp"));
    EXPECT_TRUE(fs::exists(save.string() + ".cfg"));
    EXPECT_FALSE(fs::exists(DataFolder() / "temp.progress"));
}

TEST_F(RoadTest, SecondCloseRequestWhileTheQuestionIsOpenIsSwallowed) {
    Start();
    int boxes = 0;
    host->SetMessageBoxHandler([&](const ui::headless::MessageBoxCall&) {
        ++boxes;
        // Posts another close request and pumps inside the handler, so the window deals with it
        // while the first question is still unanswered. A second box would raise the count to 2.
        window->PostMessage(ui::WM_CLOSE, 1, 0);
        host->Pump();
        return ui::IDNO;
    });
    ASSERT_TRUE(ClickClose());
    host->Pump();
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(ui::IsWindow(window));

    // A close without the question, posted meanwhile, still closes at once; the answer
    // No then resumes nothing.
    std::atomic<bool> paused{false};
    scripted::SetScript(PausedThenCompletes(paused));
    ASSERT_TRUE(host->Click(*window, L"btn_install"));
    ASSERT_TRUE(PumpUntil([&] { return paused.load(); }));
    host->SetMessageBoxHandler([&](const ui::headless::MessageBoxCall&) {
        // This request closes the window within the pump, so the answer No reaches code whose
        // window is already gone. It must not start a new run then.
        window->PostMessage(ui::WM_CLOSE, kCloseWithoutConfirm, 0);
        host->Pump();
        EXPECT_FALSE(ui::IsWindow(window));
        return ui::IDNO;
    });
    ASSERT_TRUE(ClickClose());
    ASSERT_TRUE(PumpUntil([] { return scripted::Finished() == 1; }));
    host->Pump();
    EXPECT_FALSE(ui::IsWindow(window));
    // Gives a wrongly resumed run time to appear. The count stays at 1, the run that was paused;
    // the first half of the test started none.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scripted::Runs().size(), 1u);
}

TEST_F(RoadTest, FoldAndBrowse) {
    Start();
    ASSERT_TRUE(host->Click(*window, L"chk_fold"));
    host->Pump();
    // Unfolding makes the client area 75 higher, 435 against 360; the second click on the same box
    // takes it back.
    EXPECT_EQ(window->GetClientSize().cy, 435);
    // A click into the read-only path box opens the picker: Cancel keeps the path.
    std::wstring before = Text(L"edit_path");
    // Puts up a tip to see which answer clears it: a cancelled picker leaves both tip and path, a
    // chosen folder replaces the path and hides the tip.
    window->ShowTip(L"tip");
    host->PushFolderAnswer(std::nullopt);
    ASSERT_TRUE(host->Click(*window, L"edit_path"));
    host->Pump();
    EXPECT_EQ(Text(L"edit_path"), before);
    EXPECT_TRUE(Visible(L"label_tip"));
    host->PushFolderAnswer(L"/srv/apps");
    ASSERT_TRUE(host->Click(*window, L"btn_browse"));
    host->Pump();
    EXPECT_EQ(Text(L"edit_path"), L"/srv/apps");
    EXPECT_FALSE(Visible(L"label_tip"));
    auto titles = host->FolderPickerTitles();
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0], T(L"STR_SELECT_FOLDER"));
    ASSERT_TRUE(host->Click(*window, L"chk_fold"));
    host->Pump();
    EXPECT_EQ(window->GetClientSize().cy, 360);
    ASSERT_TRUE(host->Click(*window, L"btn_lisence"));
    ASSERT_TRUE(WaitFor([&] { return !Opened().empty(); }, 10s));
    EXPECT_EQ(utf8::Decode(Opened()[0]), window->LangManager.GetLicenceUrl());
}

TEST(WindowRedirectProbe, OnlyA302ReplacesTheUrl) {
    testsupport::TestHttpServer server;
    server.Handle("/a", [](const auto&, auto& conn) {
        conn.Send(testsupport::Redirect(302, "https://127.0.0.1:9/final.exe"));
    });
    server.Handle("/moved", [](const auto&, auto& conn) {
        conn.Send(testsupport::Redirect(301, "https://127.0.0.1:9/other.exe"));
    });
    server.Handle("/nolocation",
                  [](const auto&, auto& conn) { conn.Send(testsupport::Response(302, "")); });
    server.Handle("/ok",
                  [](const auto&, auto& conn) { conn.Send(testsupport::Response(200, "x")); });
    // url is the text expected after the call. Only a 302 that names a target replaces it; a 301,
    // a 302 without a target, a plain answer and a path with no handler leave the caller's text as
    // it was.
    struct Case {
        const wchar_t* path;
        bool replaced;
        const wchar_t* url;
    } cases[] = {
        {L"a?x=1", true, L"https://127.0.0.1:9/final.exe"},
        {L"moved", false, L"orig"},
        {L"nolocation", false, L"orig"},
        {L"ok", false, L"orig"},
        {L"missing", false, L"orig"},
    };
    for (const Case& c : cases) {
        // Set afresh for each case, so a replacement made by an earlier case cannot pass for this
        // one's result.
        std::wstring url = L"orig";
        EXPECT_EQ(GetRedirectUrlOnPort(L"127.0.0.1", server.Port(), c.path, url), c.replaced)
            << utf8::Encode(c.path);
        EXPECT_EQ(url, c.url);
    }
    auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    // The path is given without its leading slash, which the probe adds, and the query string
    // reaches the server unchanged.
    EXPECT_EQ(requests[0].target, "/a?x=1");
    std::wstring url = L"orig";
    // With nothing listening on the port, the probe reports false and leaves the URL alone, as it
    // does for an answer that is no redirect.
    EXPECT_FALSE(GetRedirectUrlOnPort(L"127.0.0.1", testsupport::UnusedPort(), L"a", url));
    EXPECT_EQ(url, L"orig");
}

}  // namespace
}  // namespace windowtest

// Start-up of the window on the headless host: the embedded resources, the data folder,
// the texts of the chosen language, the states and the progress display.
#include <gtest/gtest.h>

#include "ProcessHelpers.h"
#include "Window/DuiFrameWnd.h"
#include "WindowFixture.h"
#include "platform/os/Resource.h"
#include "support/TestZip.h"

namespace windowtest {
namespace {

// The shipped configuration with an Arabic language added, which the downloader does not
// ship: it shows the right-to-left window.
std::vector<std::uint8_t> ArabicConfig() {
    // The English files are read from the source tree, so this archive follows the shipped texts
    // and URL settings without a second copy to maintain.
    fs::path config = fs::path(NORVANE_WINDOW_SOURCE_DIR) / "resources" / "config";
    // A \x escape takes in every hex digit that follows it, so the character after an escaped
    // letter has to be a backslash, a blank or something else that is no hex digit. In the first
    // text, \x62A is followed by a backslash, which ends it. Plain letters from a to f placed
    // right after an escape would change the character.
    std::wstring text =
        L"[LANSTR]\r\n"
        L"STR_INSTALL=\x62A\x62B\x628\x64A\x62A\r\n"
        L"STR_BROWSE=\x627\x633\x62A\x639\x631\x627\x636\r\n"
        L"STR_LISENCE=\x644\x642\x62F \x642\x631\x623\x62A \x648\x648\x627\x641\x642\x62A "
        L"\x639\x644\x649 {c COLOR}\x627\x62A\x641\x627\x642\x64A\x629 \x627\x644\x62A\x631"
        L"\x62E\x64A\x635{/c}\r\n"
        L"STR_CUSTOMIZE_INSTALL=\x62A\x62E\x635\x64A\x635 \x627\x644\x62A\x62B\x628\x64A\x62A\r\n"
        L"STR_INSTALL_PATH=\x645\x633\x627\x631 \x627\x644\x62A\x62B\x628\x64A\x62A\r\n"
        L"STR_HIDE=\x625\x62E\x641\x627\x621\r\n"
        L"STR_INSTALLING=\x62C\x627\x631\x64D \x627\x644\x62A\x62B\x628\x64A\x62A...\r\n"
        L"STR_MESSAGEBOX_TITLE=\x625\x639\x62F\x627\x62F PRODUCT\r\n"
        L"STR_START=\x627\x628\x62F\x623 \x627\x644\x622\x646\r\n";
    // Arabic gets the English UrlInfo.ini, since the tests need its own texts but no addresses of
    // its own. The keys in language.ini are decimal Windows language identifiers: 1025 is 0x401
    // for ar-SA, the locale the Arabic test starts with, and 1033 is 0x409 for en-US.
    return testsupport::MakeZip({
        {"Arabic/", ""},
        {"Arabic/text.ini", Utf16Le(text)},
        {"Arabic/UrlInfo.ini", ReadFile(config / "English" / "UrlInfo.ini")},
        {"English/", ""},
        {"English/text.ini", ReadFile(config / "English" / "text.ini")},
        {"English/UrlInfo.ini", ReadFile(config / "English" / "UrlInfo.ini")},
        {"language.ini", "[Language]\r\n1025=Arabic\r\n1033=English\r\n"},
        {"productInfo.ini", ReadFile(config / "productInfo.ini")},
    });
}

// Puts another configuration archive in place of the embedded one. Call it before StartWindow,
// because the window reads its configuration while it starts.
void UseConfig(std::vector<std::uint8_t> zip) {
    ui::PaintManager::SetResourceLoader(
        [zip = std::move(zip)](std::string_view type,
                               std::uint32_t id) -> std::optional<std::vector<std::uint8_t>> {
            // The lambda is not mutable, so this return copies the archive and the loader can be
            // asked for it more than once.
            if (type == "RCDATA" && id == kConfigResourceId) {
                return zip;
            }
            // Other resources still come from the test executable, so the changed configuration is
            // the single difference from a normal start.
            return resource::LoadOwn(type, id);
        });
}

TEST_F(WindowTest, InitialisesFromTheEmbeddedResources) {
    StartWindow("en_US");
    // The data folder under the Program Files folder, named after the executable.
    fs::path pf = root / "pf";
    // The last "" gives the expected path a trailing separator. Paths compare element by element,
    // and a trailing separator counts as an empty last element, so leaving it out would make the
    // comparison fail.
    EXPECT_EQ(DataFolder(), pf / "norvane_down" / "window_start_test" / "");
    EXPECT_TRUE(fs::exists(DataFolder() / "language" / "English" / "text.ini"));
    EXPECT_TRUE(fs::exists(DataFolder() / "language" / "productInfo.ini"));
    // The file name is appended as plain text, which gives a file inside the folder just because
    // DataFolder ends with a separator.
    EXPECT_EQ(window->ProgressFile, window->DataFolder + L"temp.progress");

    std::string log = Log();
    EXPECT_NE(log.find("LoadResZipFile"), std::string::npos) << log;
    // The domain's log line keeps the resource's line end.
    EXPECT_NE(log.find("Domain:com_english\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("UpdateWindowSate:kWindow_Init"), std::string::npos) << log;
    EXPECT_NE(log.find("DownloadRatio:90  ==== ReadFileTimeout:1500"), std::string::npos) << log;
    EXPECT_NE(log.find("Windows Bit:"), std::string::npos) << log;
    EXPECT_NE(log.find("downloader version:1.0.0.1"), std::string::npos) << log;
    // The domain kept in memory has no line end, unlike the logged one above.
    EXPECT_EQ(window->LangManager.domain, L"com_english");

    // The texts of the chosen language in the controls.
    EXPECT_EQ(host->Title(*window), window->LangManager.GetText(L"STR_MESSAGEBOX_TITLE"));
    // The comparison before would also pass with two empty strings, so the title is checked for
    // content as well.
    EXPECT_FALSE(host->Title(*window).empty());
    EXPECT_EQ(Text(L"btn_install"), L"Install");
    EXPECT_EQ(Text(L"btn_browse"), L"Browse");
    EXPECT_EQ(Text(L"chk_fold"), L"Customize Installation");
    EXPECT_EQ(Text(L"label_install"), L"Installing...");
    // The label carries a colour tag with a concrete colour value, not a colour name.
    EXPECT_NE(Text(L"btn_lisence").find(L"{c #52d104}"), std::wstring::npos)
        << utf8::Encode(Text(L"btn_lisence"));
    EXPECT_EQ(Text(L"edit_path"), GetProgramFilesFolder());
    auto* edit = window->FindControl<ui::Edit>(L"edit_path");
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->IsReadOnly());
    EXPECT_EQ(window->PathEdit, edit);
    // The edit box shows the Program Files folder as it is, while the install path read back from
    // the window ends with a slash.
    EXPECT_EQ(window->GetInstallPath(), (root / "pf").wstring() + L"/");
    EXPECT_EQ(window->GetDownloadUrl(), window->LangManager.GetDownloadUrl());
    EXPECT_EQ(host->IconBytes(*window) > 0, true);

    // The agreement is selected through its event, which enables Install.
    EXPECT_TRUE(Selected(L"chk_agree"));
    EXPECT_TRUE(Enabled(L"btn_install"));
    EXPECT_FALSE(Selected(L"chk_fold"));
    // Page 0 is the home page, which serves both the Init and the Finish state; page 1 shows the
    // progress. The start button and the unfolded path panel have to be hidden at first.
    EXPECT_EQ(window->CurrentState, kWindow_Init);
    EXPECT_EQ(Page(), 0);
    EXPECT_FALSE(Visible(L"btn_start"));
    EXPECT_FALSE(Visible(L"bottomLayout"));
    EXPECT_FALSE(Visible(L"control_tip"));

    // Centred on the work area.
    ui::Rect r = host->ScreenRect(*window);
    EXPECT_EQ(r.Width(), 650);
    EXPECT_EQ(r.Height(), 360);
    // With the headless work area of 1280 by 800 this gives left 315 and top 220.
    EXPECT_EQ(r.left, (1280 - 650) / 2);
    EXPECT_EQ(r.top, (800 - 360) / 2);
    EXPECT_TRUE(host->SavePng(*window, (RenderFolder() / "home-english.png").string()));
}

// The box starts selected, so the first click clears it and disables Install, and the second click
// selects it and enables Install again.
TEST_F(WindowTest, AgreementBoxEnablesInstallThroughItsEvent) {
    StartWindow("en_US");
    ASSERT_TRUE(host->Click(*window, L"chk_agree"));
    host->Pump();
    EXPECT_FALSE(Selected(L"chk_agree"));
    EXPECT_FALSE(Enabled(L"btn_install"));
    // A click on a disabled Install starts nothing.
    host->Click(*window, L"btn_install");
    host->Pump();
    EXPECT_EQ(window->CurrentState, kWindow_Init);
    ASSERT_TRUE(host->Click(*window, L"chk_agree"));
    host->Pump();
    EXPECT_TRUE(Enabled(L"btn_install"));
}

TEST_F(WindowTest, EachStateShowsItsPage) {
    StartWindow("en_US");
    window->SetProgress(45);
    window->UpdateWindowSate(kWindow_Init);  // the same state: nothing changes
    EXPECT_EQ(Text(L"label_progress"), L"45 %");

    // Entering the download folds an unfolded path panel, shrinking the window.
    ASSERT_TRUE(host->Click(*window, L"chk_fold"));
    host->Pump();
    EXPECT_TRUE(Visible(L"bottomLayout"));
    EXPECT_EQ(window->GetClientSize().cy, 360 + 75);
    window->UpdateWindowSate(kWindow_Downloading);
    EXPECT_EQ(Page(), 1);
    EXPECT_FALSE(Selected(L"chk_fold"));
    EXPECT_FALSE(Visible(L"bottomLayout"));
    EXPECT_EQ(window->GetClientSize().cy, 360);
    EXPECT_EQ(Text(L"label_progress"), L"0 %");
    EXPECT_TRUE(Visible(L"progress_download"));
    EXPECT_TRUE(Visible(L"btn_hide"));
    // Folded already: the size stays.
    window->UpdateWindowSate(kWindow_Init);
    EXPECT_EQ(Page(), 0);
    EXPECT_FALSE(Visible(L"btn_start"));
    window->UpdateWindowSate(kWindow_Downloading);
    EXPECT_EQ(window->GetClientSize().cy, 360);
    // The installation's states start the installer; their tests are the installation's.
    std::string log = Log();
    EXPECT_NE(log.find("UpdateWindowSate:kWindow_Downloading"), std::string::npos);
    // One record per change: Init at start, Init back, Downloading twice.
    std::size_t inits = 0;
    for (std::size_t p = log.find("UpdateWindowSate:kWindow_Init"); p != std::string::npos;
         p = log.find("UpdateWindowSate:kWindow_Init", p + 1)) {
        ++inits;
    }
    EXPECT_EQ(inits, 2u);
}

// Checks the left-to-right case, where the bar's value equals the percentage; the Arabic test
// expects 100 minus the percentage.
TEST_F(WindowTest, ProgressShowsInBarLabelAndTaskbarValue) {
    StartWindow("en_US");
    window->UpdateWindowSate(kWindow_Downloading);
    for (int p : {0, 45, 90}) {
        window->SetProgress(p);
        EXPECT_EQ(window->ProgressBar->GetValue(), p);
        EXPECT_EQ(Text(L"label_progress"), std::to_wstring(p) + L" %");
    }
    // The loop ends at 90, so the value goes back to 45 to leave a clear stretch of unfilled track
    // at the right end.
    window->SetProgress(45);
    EXPECT_TRUE(host->SavePng(*window, (RenderFolder() / "progress-english.png").string()));
    // The bar's fill runs from the left: blue at its start, the track at its end.
    ui::Rect bar = window->ProgressBar->GetPos();
    // Both samples lie 20 pixels inside the bar's ends and 4 below its top. The mask keeps the low
    // 24 bits, so the top byte of the colour plays no part.
    ui::Color start = host->PixelAt(*window, {bar.left + 20, bar.top + 4});
    ui::Color end = host->PixelAt(*window, {bar.right - 20, bar.top + 4});
    EXPECT_NE(start & 0xFFFFFF, end & 0xFFFFFF);
    EXPECT_EQ(end & 0xFFFFFF, 0xE6E9EFu);
}

// The window starts with the path panel folded. A tip has to unfold it, because the message would
// otherwise stay out of sight.
TEST_F(WindowTest, TipUnfoldsThePathPanel) {
    StartWindow("en_US");
    window->ShowTip(L"The installation path is invalid.");
    EXPECT_TRUE(Visible(L"label_tip"));
    EXPECT_EQ(Text(L"label_tip"), L"The installation path is invalid.");
    EXPECT_TRUE(Selected(L"chk_fold"));
    EXPECT_TRUE(Visible(L"bottomLayout"));
    EXPECT_EQ(window->GetClientSize().cy, 435);
    EXPECT_TRUE(host->SavePng(*window, (RenderFolder() / "home-tip.png").string()));
    // Shown again while open: nothing more.
    window->ShowTip(L"again");
    // A second tip must not add the 75 again, which would make the window 510 high.
    EXPECT_EQ(window->GetClientSize().cy, 435);
    // An empty text hides the label but leaves the panel open, so the window keeps its height.
    window->ShowTip(L"");
    EXPECT_FALSE(Visible(L"label_tip"));
    EXPECT_TRUE(Visible(L"bottomLayout"));
    EXPECT_EQ(window->GetClientSize().cy, 435);
}

TEST_F(WindowTest, ChineseWindow) {
    StartWindow("zh_CN");
    EXPECT_EQ(window->LangManager.GetLanguageFolder(), L"Chinese");
    EXPECT_FALSE(window->LangManager.rightToLeft);
    // Rules out a fall-back to the English text, which the next comparison alone would not notice.
    EXPECT_NE(Text(L"btn_install"), L"Install");
    EXPECT_EQ(Text(L"btn_install"), window->LangManager.GetText(L"STR_INSTALL"));
    EXPECT_TRUE(host->SavePng(*window, (RenderFolder() / "home-chinese.png").string()));
}

TEST_F(WindowTest, ArabicWindowIsMirrored) {
    UseConfig(ArabicConfig());
    StartWindow("ar_SA");
    ASSERT_TRUE(window->LangManager.rightToLeft);
    EXPECT_EQ(window->LangManager.GetLanguageFolder(), L"Arabic");
    EXPECT_EQ(Text(L"btn_install"), L"\x62A\x62B\x628\x64A\x62A");
    EXPECT_TRUE(Selected(L"chk_agree"));
    EXPECT_TRUE(Enabled(L"btn_install"));
    // Each render shows every text whole.
    auto wholeRender = [&](const char* file) {
        (void)window->GetPaintManager().TakeCutTexts();
        EXPECT_TRUE(host->SavePng(*window, (RenderFolder() / file).string()));
        for (const auto& cut : window->GetPaintManager().TakeCutTexts()) {
            ADD_FAILURE() << file << " cuts " << utf8::Encode(cut.control) << ": "
                          << utf8::Encode(cut.text);
        }
    };
    wholeRender("home-arabic.png");
    // Mirrored: the close button on the left, the agreement box on the right.
    EXPECT_LT(window->FindControl(L"closebtn")->GetPos().right, 100);
    EXPECT_GT(window->FindControl(L"chk_agree")->GetPos().left, 500);
    window->ShowTip(window->LangManager.GetText(L"STR_PATH_INVALID"));
    wholeRender("path-arabic.png");

    window->UpdateWindowSate(kWindow_Downloading);
    for (int p : {0, 45, 90}) {
        window->SetProgress(p);
        EXPECT_EQ(window->ProgressBar->GetValue(), 100 - p);
        EXPECT_EQ(Text(L"label_progress"), std::to_wstring(p) + L" %");
    }
    window->SetProgress(45);
    wholeRender("progress-arabic.png");
    // The bar fills from the right: the track shows at its left end.
    ui::Rect bar = window->ProgressBar->GetPos();
    EXPECT_EQ(host->PixelAt(*window, {bar.left + 20, bar.top + 4}) & 0xFFFFFF, 0xE6E9EFu);
    EXPECT_NE(host->PixelAt(*window, {bar.right - 20, bar.top + 4}) & 0xFFFFFF, 0xE6E9EFu);
    // Message boxes of a right-to-left language read right to left.
    EXPECT_EQ(window->MessageBoxFlags(ui::MB_YESNO | ui::MB_ICONQUESTION), 0x190024u);
}

TEST(WindowFileDescription, NamesTheMutex) {
    // The test executable carries the build's version block.
    EXPECT_EQ(GetFileDescription(resource::ExecutablePath()), L"Norvane Downloader");
    // A file without a version block and a missing file both give an empty description instead of
    // an error.
    EXPECT_EQ(GetFileDescription(L"/bin/sh"), L"");
    EXPECT_EQ(GetFileDescription(L"/nonexistent/file"), L"");
}

}  // namespace
}  // namespace windowtest

namespace windowtest {
namespace {

// The taskbar progress as the launcher-entry signal on a session bus of its own: the test
// runs itself again under dbus-run-session, where the second run watches the bus.
constexpr const char* kTaskbarChild = "NORVANE_WINDOW_TASKBAR_CHILD";

// Runs in two roles, chosen by the environment variable. Without it the test starts itself on a
// private bus and judges the result; with it the test opens the window and watches the signals.
// The variable also stops the second run from starting a third.
TEST_F(WindowTest, TaskbarSignalOnASessionBus) {
    if (!std::getenv(kTaskbarChild)) {
        for (const char* tool : {"dbus-run-session", "dbus-monitor"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        // The process id in the name keeps test runs that share a temp folder from writing to the
        // same file.
        fs::path out = fs::path(::testing::TempDir()) /
                       ("window-taskbar-" + std::to_string(getpid()) + ".out");
        std::string self = resource::ExecutablePath().empty()
                               ? std::string()
                               : pathconv::ToNative(resource::ExecutablePath());
        // dbus-run-session passes on the exit status of the program it ran, so the status below is
        // that of the inner test run. The filter names this test and has to change with it.
        Child child({"dbus-run-session", "--", self,
                     "--gtest_filter=WindowTest.TaskbarSignalOnASessionBus"},
                    {std::string(kTaskbarChild) + "=1"}, out);
        ASSERT_TRUE(child.Started());
        int status = child.Wait(120s);
        EXPECT_EQ(status, 0) << ReadFile(out);
        // Status 0 alone is not enough, because a run whose filter matches nothing, or whose test
        // is skipped, can end with 0 too.
        EXPECT_NE(ReadFile(out).find("[       OK ]"), std::string::npos) << ReadFile(out);
        return;
    }
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    fs::path monitorOut = fs::path(::testing::TempDir()) /
                          ("window-taskbar-monitor-" + std::to_string(getpid()) + ".txt");
    // The monitor starts before the window, so that it does not miss the first signals.
    Child monitor({"dbus-monitor", "--session",
                   "type='signal',interface='com.canonical.Unity.LauncherEntry'"},
                  {}, monitorOut);
    ASSERT_TRUE(monitor.Started());
    // The monitor is listening once it has its own name.
    ASSERT_TRUE(WaitFor(
        [&] { return ReadFile(monitorOut).find("NameAcquired") != std::string::npos; }, 20s));
    StartWindow("en_US");
    ASSERT_NE(window->Taskbar, nullptr);
    EXPECT_TRUE(window->Taskbar->HasTaskbar());
    window->UpdateWindowSate(kWindow_Downloading);
    window->SetProgress(45);
    window->SetProgress(90);
    window->Taskbar->SetState(TBPF_ERROR);
    // Waits for the results of the last two calls. The monitor writes signals in the order it gets
    // them, so the earlier 0.45 is in the file by then.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::string seen = ReadFile(monitorOut);
            // The search for "boolean true" starts at the last "urgent" in the output. While there
            // is no "urgent" yet, rfind gives npos, the search from there finds nothing, and the
            // wait goes on.
            return seen.find("double 0.9") != std::string::npos &&
                   seen.find("boolean true", seen.rfind("urgent")) != std::string::npos;
        },
        20s))
        << ReadFile(monitorOut);
    std::string seen = ReadFile(monitorOut);
    EXPECT_NE(seen.find("member=Update"), std::string::npos);
    // The launcher entry is named after the test executable, so renaming the executable changes
    // this string.
    EXPECT_NE(seen.find("string \"application://window_start_test.desktop\""), std::string::npos)
        << seen;
    // The value is sent as a fraction: 45 of 100 becomes 0.45.
    EXPECT_NE(seen.find("double 0.45"), std::string::npos) << seen;
    EXPECT_NE(seen.find("progress-visible"), std::string::npos) << seen;
}

TEST(WindowTaskbar, NothingWithoutASessionBus) {
    // Both places where a session bus is normally looked up are redirected: the address variable,
    // and the runtime folder that holds the default socket. The settings last for the rest of the
    // process.
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    setenv("XDG_RUNTIME_DIR", ::testing::TempDir().c_str(), 1);
    CTaskbarProgress taskbar;
    // Without a bus these calls must simply return, and HasTaskbar reports false afterwards.
    taskbar.Attach(nullptr);
    taskbar.SetState(TBPF_NORMAL);
    taskbar.SetValue(1, 2);
    EXPECT_FALSE(taskbar.HasTaskbar());
}

}  // namespace
}  // namespace windowtest

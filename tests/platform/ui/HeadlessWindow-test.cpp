// The sample skin on the headless host: where each control paints, which events clicks
// and keys raise, timers on the test clock, and the thread rules.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/ui/Controls.h"
#include "platform/ui/Layouts.h"
#include "platform/ui/MessageBoxLabels.h"
#include "platform/ui/PaintManager.h"
#include "platform/ui/headless/HeadlessHost.h"
#include "tests/platform/ui/SampleWindow.h"

namespace {

using namespace std::chrono_literals;
using ui::Color;
using ui::Point;
using uitest::SampleWindow;

struct Rgb {
    int r, g, b;
};
// Colours are laid out as 0xAARRGGBB and the alpha is dropped: 0xFF2040A0 gives 32, 64, 160.
Rgb Split(Color c) {
    return {int((c >> 16) & 0xFF), int((c >> 8) & 0xFF), int(c & 0xFF)};
}

// Gives each test a fresh headless host with the sample window already created on it. The test
// thread is the user-interface thread, and it handles posted messages when a test pumps the host.
// host is declared before window, so it is there first and goes last.
class HeadlessWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before Create, which loads the skin from this folder.
        ui::PaintManager::SetResourcePath(uitest::SampleSkinFolder().wstring() + L"/");
        ASSERT_TRUE(window.Create(nullptr, L"Sample title")) << window.skinError;
        // Each test writes its pictures to a folder with its own name, such as
        // ui-TimersFireOnTheTestClock.
        outDir =
            std::filesystem::path(::testing::TempDir()) /
            ("ui-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(outDir);
    }

    // Forces the alpha to 0xFF so that a pixel compares with the opaque colours of the tests.
    Color At(int x, int y) { return host.PixelAt(window, {x, y}) | 0xFF000000u; }

    // Pixels of rc whose colour satisfies pred.
    template <class Pred>
    int Count(ui::Rect rc, Pred pred) {
        // Render gives a surface that is released below. One rendering serves the whole count.
        cairo_surface_t* s = window.GetPaintManager().Render();
        const unsigned char* data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        int n = 0;
        // The right and bottom edges are excluded. There is no clipping, so rc has to lie inside
        // the client area.
        for (int y = rc.top; y < rc.bottom; ++y) {
            for (int x = rc.left; x < rc.right; ++x) {
                if (pred(Split(
                        *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4)))) {
                    ++n;
                }
            }
        }
        cairo_surface_destroy(s);
        return n;
    }

    ui::headless::HeadlessHost host;
    SampleWindow window;
    std::filesystem::path outDir;
};

// Checks single pixels for flat areas and counts pixels for text, first on the start page, then on
// page 1, and last with the fold-out panel open.
TEST_F(HeadlessWindowTest, EachControlPaintsWhereTheMarkupPutsIt) {
    EXPECT_TRUE(window.initSeen) << "the tree is attached before InitWindow";
    ASSERT_TRUE(host.SavePng(window, (outDir / "home.png").string()));

    // Layout of the sample: caption 30 high, page inset 10, children 6 apart.
    struct Probe {
        const char* what;
        Point at;
        Color colour;
    } probes[] = {
        {"caption bar", {200, 3}, 0xFF2040A0},
        {"minbtn", {345, 25}, 0xFF4060C0},
        {"closebtn", {395, 25}, 0xFFC03030},
        {"btn_install", {12, 42}, 0xFF20A040},
        {"btn_install right", {128, 78}, 0xFF20A040},
        {"right of btn_install", {133, 60}, 0xFFFFFFFF},
        {"floating logo", {331, 41}, 0xFF1060F0},
        {"logo", {369, 79}, 0xFF1060F0},
        {"below logo", {350, 82}, 0xFFFFFFFF},
        {"chk_agree off", {20, 98}, 0xFFE0E0E0},
        {"chk_fold off", {268, 98}, 0xFFE0E0E0},
        {"edit border", {10, 130}, 0xFF808080},
        {"edit inside", {385, 130}, 0xFFF4F4F4},
        {"option_0 on", {18, 188}, 0xFFF08000},
        {"option_1 off", {42, 188}, 0xFFC0C0C0},
        {"option_2 off", {66, 188}, 0xFFC0C0C0},
        {"gap after dots", {80, 188}, 0xFFFFFFFF},
        {"page below", {200, 250}, 0xFFFFFFFF},
    };
    // EXPECT lets the loop go on, so one run names every control that is out of place.
    for (const auto& p : probes) {
        EXPECT_EQ(At(p.at.x, p.at.y), p.colour) << p.what;
    }

    // Rich text: the licence name is red, the rest of the line dark.
    ui::Rect licence = window.FindControl(L"btn_lisence")->GetPos();
    EXPECT_EQ(licence, (ui::Rect{34, 86, 254, 110}));
    // Glyph edges blend with the background, so the predicates take a range of colours and the
    // checks ask for a minimum number of pixels.
    auto red = [](Rgb c) { return c.r > 180 && c.g < 90 && c.b < 90; };
    auto dark = [](Rgb c) { return c.r < 80 && c.g < 80 && c.b < 80; };
    EXPECT_GT(Count(licence, red), 20);
    EXPECT_GT(Count(licence, dark), 20);
    // Looks at the leftmost 40 pixels, x from 34 to 73.
    EXPECT_EQ(Count({licence.left, licence.top, licence.left + 40, licence.bottom}, red), 0)
        << "the red run comes after the plain words";

    // Arabic, right-aligned: glyphs at the right end, nothing at the left.
    ui::Rect rtl = window.FindControl(L"label_rtl")->GetPos();
    EXPECT_EQ(rtl, (ui::Rect{10, 148, 390, 174}));
    // The rightmost 60 pixels must hold glyphs, while the leftmost 120, x from 10 to 129, must
    // hold none.
    EXPECT_GT(Count({rtl.right - 60, rtl.top, rtl.right, rtl.bottom}, dark), 15);
    EXPECT_EQ(Count({rtl.left, rtl.top, rtl.left + 120, rtl.bottom}, dark), 0);

    // Page 1 of the tab layout: banner, progress at half, Hide.
    auto* tab = window.FindControl<ui::TabLayout>(L"switch");
    ASSERT_NE(tab, nullptr);
    EXPECT_FALSE(window.FindControl(L"banner")->IsVisible());
    // Selecting a page changes what IsVisible reports for the controls on both pages, as the two
    // checks below show.
    ASSERT_TRUE(tab->SelectItem(1));
    EXPECT_TRUE(window.FindControl(L"banner")->IsVisible());
    EXPECT_FALSE(window.FindControl(L"btn_install")->IsVisible());
    auto* progress = window.FindControl<ui::Progress>(L"progress_download");
    ASSERT_NE(progress, nullptr);
    progress->SetValue(50);
    window.FindControl(L"label_progress")->SetText(L"50 %");
    ASSERT_TRUE(host.SavePng(window, (outDir / "progress.png").string()));
    EXPECT_EQ(At(200, 100), 0xFF8020A0u) << "banner";
    // At value 50 the boundary lies between the two probes, x 100 in the filled part and x 300 in
    // the empty part.
    EXPECT_EQ(At(100, 174), 0xFF00A000u) << "filled half";
    EXPECT_EQ(At(300, 174), 0xFFDDDDDDu) << "empty half";
    EXPECT_EQ(At(20, 262), 0xFFCCCCCCu) << "btn_hide";
    EXPECT_EQ(At(115, 262), 0xFFFFFFFFu) << "right of btn_hide";
    EXPECT_NE(At(18, 188), 0xFFF08000u) << "page 0 controls do not paint on page 1";
    // A value above the range is cut to 100.
    progress->SetValue(250);
    EXPECT_EQ(progress->GetValue(), 100);

    // The fold-out panel: shown and the client grown by its height, position kept.
    ui::Rect before = host.ScreenRect(window);
    window.FindControl(L"bottomLayout")->SetAttribute(L"visible", L"true");
    ui::Size size = window.GetClientSize();
    // Showing the panel does not make the window higher, so the client area is grown by hand: 300
    // + 40 = 340. The top left corner must stay where it was.
    window.ResizeClient(size.cx, size.cy + 40);
    EXPECT_EQ(host.ScreenRect(window).left, before.left);
    EXPECT_EQ(host.ScreenRect(window).top, before.top);
    EXPECT_EQ(host.ScreenRect(window).Height(), 340);
    ASSERT_TRUE(host.SavePng(window, (outDir / "unfolded.png").string()));
    EXPECT_EQ(At(200, 320), 0xFFEEEEEEu) << "bottomLayout";
    EXPECT_EQ(At(200, 100), 0xFF8020A0u) << "the pages keep their place";
}

// window.events holds the raw notifications and window.handled the handler calls they led to.
// Focus changes appear in the first list and not in the second.
TEST_F(HeadlessWindowTest, ClicksRaiseNotifyEventsInOrder) {
    ASSERT_TRUE(host.Click(window, L"btn_install"));
    ASSERT_TRUE(host.Click(window, L"chk_agree"));
    ASSERT_TRUE(host.Click(window, L"option_1"));
    ASSERT_TRUE(host.Click(window, L"edit_path"));
    // Typing a letter and deleting it gives two textchanged events and leaves the text as it was,
    // which is checked further down.
    host.TypeText(window, L"x");
    host.KeyDown(window, ui::VK_BACK);
    // Click returns false for a control that is hidden and for a name that does not exist, and
    // neither adds an event.
    EXPECT_FALSE(host.Click(window, L"btn_start")) << "hidden";
    EXPECT_FALSE(host.Click(window, L"no_such_control"));

    std::vector<std::string> expected = {
        "setfocus:btn_install",   "click:btn_install",     "killfocus:btn_install",
        "setfocus:chk_agree",     "click:chk_agree",       "selectchanged:chk_agree",
        "killfocus:chk_agree",    "setfocus:option_1",     "click:option_1",
        "selectchanged:option_1", "killfocus:option_1",    "setfocus:edit_path",
        "textchanged:edit_path",  "textchanged:edit_path",
    };
    EXPECT_EQ(window.events, expected);
    std::vector<std::string> handled = {"OnClick:btn_install",       "OnClick:chk_agree",
                                        "OnSelectChanged:chk_agree", "OnClick:option_1",
                                        "OnSelectChanged:option_1",  "OnTextChanged:edit_path",
                                        "OnTextChanged:edit_path"};
    EXPECT_EQ(window.handled, handled);

    EXPECT_TRUE(window.FindControl<ui::CheckBox>(L"chk_agree")->GetCheck());
    EXPECT_TRUE(window.FindControl<ui::Option>(L"option_1")->IsSelected());
    EXPECT_FALSE(window.FindControl<ui::Option>(L"option_0")->IsSelected())
        << "one option of a group";
    EXPECT_EQ(window.FindControl(L"edit_path")->GetText(), L"/opt/product");
    EXPECT_EQ(window.FindControl(L"option_2")->GetCustomAttribute(L"imageIndex"), L"3");
    // An attribute the markup does not set comes back as empty and not as some default text.
    EXPECT_FALSE(window.FindControl(L"btn_install")->GetCustomAttribute(L"imageIndex"));
    EXPECT_EQ(At(20, 98), 0xFF2050D0u) << "checked image";

    // A check box toggles back; a read-only edit takes no typing.
    window.events.clear();
    host.Click(window, L"chk_agree");
    EXPECT_FALSE(window.FindControl<ui::CheckBox>(L"chk_agree")->GetCheck());
    auto* edit = window.FindControl<ui::Edit>(L"edit_path");
    edit->SetReadOnly(true);
    host.Click(window, L"edit_path");
    host.TypeText(window, L"zz");
    EXPECT_EQ(edit->GetText(), L"/opt/product");
    // The click on the edit may raise focus events, so the test counts textchanged and does not
    // ask for an empty list.
    EXPECT_EQ(std::count(window.events.begin(), window.events.end(), "textchanged:edit_path"), 0);

    // Selecting without notify raises nothing; with notify once.
    window.events.clear();
    // The second argument turns the notification off. The other option of the group is still
    // cleared, as the check on option_1 shows.
    window.FindControl<ui::Option>(L"option_2")->Selected(true, false);
    EXPECT_TRUE(window.events.empty());
    EXPECT_FALSE(window.FindControl<ui::Option>(L"option_1")->IsSelected());
    // The box is already off, so even a call that asks for a notification raises none.
    window.FindControl<ui::CheckBox>(L"chk_fold")->SetCheck(false, true);
    EXPECT_TRUE(window.events.empty()) << "no change, no event";
    window.FindControl<ui::CheckBox>(L"chk_fold")->SetCheck(true, true);
    EXPECT_EQ(window.events, std::vector<std::string>{"selectchanged:chk_fold"});

    // Disabled: no events, grey image; hover shows the hot image.
    window.events.clear();
    window.FindControl(L"btn_install")->SetEnabled(false);
    host.Click(window, L"btn_install");
    EXPECT_TRUE(window.events.empty());
    EXPECT_EQ(At(12, 42), 0xFFA0A0A0u);
    window.FindControl(L"btn_install")->SetEnabled(true);
    // (60, 60) lies on btn_install and (200, 250) on the bare page, so the hot image must come and
    // go with the pointer.
    host.MouseMove(window, {60, 60});
    EXPECT_EQ(At(12, 42), 0xFF40D060u);
    host.MouseMove(window, {200, 250});
    EXPECT_EQ(At(12, 42), 0xFF20A040u);

    // A press that leaves the button before release is no click.
    window.events.clear();
    // The press and the release are sent separately, since Click would do both on the same
    // control.
    host.MouseDown(window, {60, 60});
    host.MouseUp(window, {200, 250});
    EXPECT_EQ(std::count(window.events.begin(), window.events.end(), "click:btn_install"), 0);
}

// Sends four kinds of close request to a handler that refuses them, then allows one and checks
// what the window still answers once it is destroyed.
TEST_F(HeadlessWindowTest, CloseButtonsKeysAndTheSystemClose) {
    window.Create(nullptr, L"again");  // a second Create does nothing
    host.Click(window, L"closebtn");
    host.KeyDown(window, ui::VK_ESCAPE);
    host.RequestClose(window);
    host.KeyDown(window, ui::VK_F4, true);
    // The close button and Escape arrive as 1, the system close and the F4 key as 0, in the order
    // they were sent.
    EXPECT_EQ(window.closeRequests, (std::vector<ui::WPARAM>{1, 1, 0, 0}));
    EXPECT_TRUE(ui::IsWindow(&window)) << "the handler kept the window";

    host.Click(window, L"minbtn");
    EXPECT_TRUE(host.IsMinimized(window));
    EXPECT_TRUE(window.IsIconic());
    window.SendMessage(ui::WM_SYSCOMMAND, ui::SC_RESTORE);
    EXPECT_FALSE(host.IsMinimized(window));

    // Pressing the caption outside its buttons starts a drag and raises nothing.
    std::size_t seen = window.events.size();
    // The caption is 30 high and this point is left of the buttons, so the press lands on the bare
    // caption.
    host.MouseDown(window, {100, 10});
    host.MouseUp(window, {100, 10});
    EXPECT_EQ(window.events.size(), seen);

    window.allowClose = true;
    // Posting queues the message and returns. The window is still there until Pump delivers it.
    window.PostMessage(ui::WM_CLOSE, 1);
    EXPECT_TRUE(ui::IsWindow(&window)) << "posted, not yet handled";
    host.Pump();
    EXPECT_TRUE(window.destroyed);
    EXPECT_FALSE(ui::IsWindow(&window));
    // The C++ object outlives the window, so these calls can still be made: a post reports false
    // and a send gives 0.
    EXPECT_FALSE(window.PostMessage(ui::WM_CLOSE, 1));
    EXPECT_EQ(window.SendMessage(ui::WM_USER, 5), 0);
    int code = 0;
    // No modal loop ran in this test to take the quit request, so it is still pending and is
    // fetched here.
    EXPECT_TRUE(ui::dispatch::TakeQuit(&code));
    EXPECT_EQ(code, 18);
}

// The modal loop has to deliver messages that another thread posts, and it returns the quit code
// when the window goes.
TEST_F(HeadlessWindowTest, ShowModalRunsUntilTheWindowIsDestroyed) {
    std::thread worker([&] {
        // Gives ShowModal time to enter its loop, so that the messages arrive while it is waiting.
        std::this_thread::sleep_for(50ms);
        window.PostMessage(ui::WM_USER + 3, 7, 8);
        // Posted last, so the user message is handled before the window is destroyed.
        ui::PostMessage(&window, ui::WM_CLOSE, 1000);
    });
    // 18 is the same quit code that the close test takes from the queue.
    EXPECT_EQ(window.ShowModal(), 18);
    worker.join();
    EXPECT_TRUE(window.destroyed);
    ASSERT_EQ(window.userMessages.size(), 1u);
    EXPECT_EQ(window.userMessages[0], (std::pair<ui::WPARAM, ui::LPARAM>{7, 8}));
    EXPECT_EQ(window.closeRequests, std::vector<ui::WPARAM>{1000});
}

// Time moves when AdvanceClock is called, so periods of seconds are tested to the millisecond
// without waiting.
TEST_F(HeadlessWindowTest, TimersFireOnTheTestClock) {
    ASSERT_TRUE(window.SetTimer(13, 1000));
    ASSERT_TRUE(window.SetTimer(11, 4000));
    window.onTimer = [&](ui::WPARAM id) {
        // The tick is already in timerTicks when this callback runs, so the count reaches 3 on the
        // third tick and the timer stops itself from inside its own handler.
        if (id == 13 && std::count(window.timerTicks.begin(), window.timerTicks.end(), 13) == 3) {
            window.KillTimer(13);  // as the carousel poll stops itself
        }
    };
    // Timer 13 fires at 1000, 2000 and 3000 and then stops. Timer 11 is still one millisecond
    // short of its first tick.
    host.AdvanceClock(3999ms);
    EXPECT_EQ(window.timerTicks, (std::vector<ui::WPARAM>{13, 13, 13}));
    host.AdvanceClock(1ms);
    EXPECT_EQ(window.timerTicks, (std::vector<ui::WPARAM>{13, 13, 13, 11}));
    EXPECT_FALSE(window.KillTimer(13)) << "already stopped";

    // Setting a running timer again restarts its period.
    host.AdvanceClock(3000ms);
    // The timer has 1000 ms left at this point. Without a restart it would tick inside the next
    // 3999 ms, and the size would be 5 too early.
    ASSERT_TRUE(window.SetTimer(11, 4000));
    host.AdvanceClock(3999ms);
    EXPECT_EQ(window.timerTicks.size(), 4u);
    host.AdvanceClock(1ms);
    EXPECT_EQ(window.timerTicks.size(), 5u);

    // Set from a worker, the timer still ticks on this thread.
    window.timerTicks.clear();
    std::thread worker([&] { window.SetTimer(12, 1500); });
    // The worker's SetTimer is carried out on this thread, so the host has to be pumped before the
    // join. The two timers are 11 and 12.
    ASSERT_TRUE(host.PumpUntil([&] { return host.ActiveTimers().size() == 2; }));
    worker.join();
    // Timer 12 fires at 1500 and 3000, while timer 11 with its period of 4000 stays silent.
    host.AdvanceClock(3000ms);
    EXPECT_EQ(window.timerTicks, (std::vector<ui::WPARAM>{12, 12}));
    EXPECT_TRUE(window.KillTimer(12));
    EXPECT_TRUE(window.KillTimer(11));
    EXPECT_TRUE(host.ActiveTimers().empty());
}

// Control changes made by a worker are carried out on the user-interface thread, and the worker is
// held until they are done.
TEST_F(HeadlessWindowTest, WorkersWaitWhileTheirControlChangesRunOnTheUiThread) {
    const auto uiThread = std::this_thread::get_id();
    std::atomic<bool> done{false};
    auto* label = window.FindControl<ui::Label>(L"label_tip");
    ASSERT_NE(label, nullptr);
    std::thread worker([&] {
        // Found by name from the worker, changed from the worker.
        auto* option = ui::As<ui::Option>(window.GetPaintManager().FindControl(L"option_2"));
        option->Selected(true, true);
        label->SetText(L"from a worker");
        label->SetVisible(true);
        done = true;
    });
    // This thread does not pump while it sleeps, so the worker must still be stuck in one of its
    // calls afterwards.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "the worker waits for the user-interface thread";
    // Pumping lets the worker's calls through one after another. A join before this would wait
    // forever for a worker that waits for this thread.
    ASSERT_TRUE(host.PumpUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(label->GetText(), L"from a worker");
    // Selecting the option raises one event. Changing the label's text and visibility adds none.
    ASSERT_EQ(window.events, std::vector<std::string>{"selectchanged:option_2"});
    // The event is raised on the user-interface thread although a worker caused it.
    EXPECT_EQ(window.notifyThreads.front(), uiThread);
}

// Boxes opened by a worker are answered by this thread from a scripted queue, and the host records
// each call for the checks below.
TEST_F(HeadlessWindowTest, MessageBoxesFromWorkersAreAnsweredOnTheUiThread) {
    const unsigned flags = ui::MB_YESNO | ui::MB_ICONQUESTION | ui::MB_RTLREADING | ui::MB_RIGHT |
                           ui::MB_SETFOREGROUND;
    EXPECT_EQ(flags, 0x190024u);
    // Answers are used in the order they are pushed, so the first box gets Yes and the second
    // Retry.
    host.PushMessageBoxAnswer(ui::IDYES);
    host.PushMessageBoxAnswer(ui::IDRETRY);
    // Zero stands for "not answered yet"; the answers expected here are not zero.
    std::atomic<int> first{0}, second{0};
    std::thread worker([&] {
        first = ui::MessageBox(&window, L"Close?", L"Title", flags);
        second = ui::MessageBox(&window, L"Failed", L"Title",
                                ui::MB_ABORTRETRYIGNORE | ui::MB_ICONWARNING);
    });
    // The worker opens its boxes one after the other, so a second answer means the first is there
    // too.
    ASSERT_TRUE(host.PumpUntil([&] { return second != 0; }));
    worker.join();
    EXPECT_EQ(first, ui::IDYES);
    EXPECT_EQ(second, ui::IDRETRY);
    auto boxes = host.MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, L"Close?");
    EXPECT_EQ(boxes[0].caption, L"Title");
    EXPECT_EQ(boxes[0].flags, flags);
    EXPECT_TRUE(boxes[0].hasOwner);
    // Abort/Retry/Ignore is 0x2 and the warning icon 0x30, which together give 0x32.
    EXPECT_EQ(boxes[1].flags, 0x32u);

    // Unscripted boxes take the answer that keeps things as they are.
    EXPECT_EQ(ui::MessageBox(&window, L"q", L"t", ui::MB_YESNO), ui::IDNO);
    EXPECT_EQ(ui::MessageBox(&window, L"q", L"t", ui::MB_OKCANCEL), ui::IDCANCEL);
    EXPECT_EQ(ui::MessageBox(nullptr, L"q", L"t", ui::MB_OK), ui::IDOK);

    // The folder chooser: Cancel, then a folder.
    host.PushFolderAnswer(std::nullopt);
    // The first chooser takes the empty answer, which stands for Cancel, and the second takes the
    // folder.
    host.PushFolderAnswer(L"/srv/target");
    EXPECT_EQ(ui::BrowseForFolder(&window, L"Pick"), std::nullopt);
    std::optional<std::wstring> chosen;
    std::thread picker([&] { chosen = ui::BrowseForFolder(&window, L"Pick"); });
    // The direct call above has recorded one title, so a count of 2 means the picker's call has
    // reached this thread.
    ASSERT_TRUE(host.PumpUntil([&] { return host.FolderPickerTitles().size() == 2; }));
    picker.join();
    EXPECT_EQ(chosen, L"/srv/target");
}

TEST_F(HeadlessWindowTest, MessageBoxButtonsFollowTheLanguageSet) {
    struct Restore {
        std::wstring language = ui::GetMessageBoxLanguage();
        ~Restore() { ui::SetMessageBoxLanguage(language); }
    } restore;
    ui::SetMessageBoxLanguage(L"German");
    ui::MessageBox(&window, L"Fehler", L"T", ui::MB_ABORTRETRYIGNORE | ui::MB_ICONWARNING);
    ui::SetMessageBoxLanguage(L"English");
    // From a worker, as the download thread asks.
    std::thread worker([&] { ui::MessageBox(&window, L"Quit?", L"T", ui::MB_YESNO); });
    ASSERT_TRUE(host.PumpUntil([&] { return host.MessageBoxes().size() == 2; }));
    worker.join();
    auto boxes = host.MessageBoxes();
    auto labels = [](const ui::headless::MessageBoxCall& box) {
        std::vector<std::wstring> out;
        for (const auto& b : box.buttons) {
            out.push_back(b.label);
        }
        return out;
    };
    EXPECT_EQ(labels(boxes[0]),
              (std::vector<std::wstring>{L"Abbrechen", L"Wiederholen", L"Ignorieren"}));
    EXPECT_EQ(boxes[0].buttons[1].id, ui::IDRETRY);
    EXPECT_EQ(labels(boxes[1]), (std::vector<std::wstring>{L"Yes", L"No"}));
}

TEST_F(HeadlessWindowTest, MessagesPostedWhileABoxIsOpenAreHandledInsideIt) {
    // The box's own loop delivers a close without confirmation: the window goes while
    // the question is still open, as a worker's WM_CLOSE 1000 may do.
    std::thread closer;
    host.SetMessageBoxHandler([&](const ui::headless::MessageBoxCall&) {
        closer = std::thread([&] { ui::PostMessage(&window, ui::WM_CLOSE, 1000); });
        // Pumps from inside the box, within the click that is still being handled, until the
        // posted close has destroyed the window.
        host.PumpUntil([&] { return window.destroyed; });
        return ui::IDNO;
    });
    window.onClose = [&](ui::WPARAM w) {
        // The nested close arrives as 1000 and is let through without a question. Asking for it
        // too would open a second box inside the first.
        if (w == 1) {
            EXPECT_EQ(ui::MessageBox(&window, L"Close?", L"T", ui::MB_YESNO), ui::IDNO);
            // The handler goes on after its window is gone, so code that follows a message box
            // must not count on the window.
            EXPECT_FALSE(ui::IsWindow(&window));
        }
    };
    host.Click(window, L"closebtn");
    closer.join();
    EXPECT_TRUE(window.destroyed);
    // A request is recorded before its handler runs, so the outer 1 comes before the 1000 that
    // arrived inside it.
    EXPECT_EQ(window.closeRequests, (std::vector<ui::WPARAM>{1, 1000}));
}

// Several threads post numbered messages at once and finish with one send each. No message may be
// lost, and those of one sender must stay in order.
TEST_F(HeadlessWindowTest, PostsAndSendsFromManyThreads) {
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> threads;
    std::atomic<int> sentOk{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The message carries its number in the first parameter and its thread in the
                // second, which is what the order check reads.
                window.PostMessage(ui::WM_USER + 1, static_cast<ui::WPARAM>(i), t);
            }
            // The sample window answers this message with twice its first parameter, so 21 must
            // come back as 42. The -1 marks it as a send and not a numbered post.
            if (window.SendMessage(ui::WM_USER + 2, 21, -1) == 42) {
                ++sentOk;
            }
        });
    }
    // SendMessage waits for this thread, so the senders need the pump before they can be joined.
    ASSERT_TRUE(host.PumpUntil([&] { return sentOk == kThreads; }));
    for (auto& th : threads) {
        th.join();
    }
    host.Pump();
    // Each thread contributes 200 posts and one send, so the total is 4 * 201 = 804.
    ASSERT_EQ(window.userMessages.size(), static_cast<std::size_t>(kThreads * (kEach + 1)));
    // Holds the next number expected from each thread. Messages of different threads may mix
    // freely.
    std::vector<int> next(kThreads, 0);
    for (auto [w, l] : window.userMessages) {
        if (l < 0) {
            continue;
        }
        EXPECT_EQ(static_cast<int>(w), next[static_cast<std::size_t>(l)]++) << "order per sender";
    }
}

// A thread waiting in SendMessage must be let go when the window is destroyed, even though nobody
// handles its message.
TEST_F(HeadlessWindowTest, WaitingSendersReturnWhenTheWindowGoes) {
    std::atomic<bool> returned{false};
    // Starts at -1 so that the 0 of a dropped send can be told from a result that was not written.
    std::atomic<ui::LRESULT> result{-1};
    // Looked up while the window exists, because the same lookup returns null once it is gone.
    ui::Control* label = window.FindControl(L"label_tip");
    std::thread worker([&] {
        result = window.SendMessage(ui::WM_USER + 9, 1);
        label->SetText(L"late");  // the window is gone: nothing happens
        EXPECT_EQ(window.GetPaintManager().FindControl(L"label_tip"), nullptr);
        returned = true;
    });
    // Lets the worker get into its send. Nothing is pumped, so the message stays undelivered.
    std::this_thread::sleep_for(50ms);
    window.DestroyWindow();
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(window.userMessages.empty());
    // The control can still be read after the window is gone, and it has kept the text from before
    // the late change.
    EXPECT_EQ(label->GetText(), L"tip");
}

TEST_F(HeadlessWindowTest, CentresOnTheWorkAreaOrTheOwner) {
    host.SetWorkArea({100, 50, 1380, 850});
    window.CenterWindow();
    // The work area is 1280x800 and starts at (100, 50), so the left edge is 100 + (1280 - 400) /
    // 2 = 540 and the top is 50 + (800 - 300) / 2 = 300.
    EXPECT_EQ(host.ScreenRect(window), (ui::Rect{540, 300, 940, 600}));

    host.SetWorkArea({0, 0, 500, 400});
    window.CenterWindow();
    EXPECT_EQ(host.ScreenRect(window), (ui::Rect{50, 50, 450, 350}));

    // An owner near the corner: centred on it, but kept inside the work area.
    SampleWindow child;
    ASSERT_TRUE(child.Create(&window, L"child"));
    child.ResizeClient(200, 100);
    child.CenterWindow();
    // The owner covers 50 to 450 by 50 to 350, so the child's left edge is 50 + (400 - 200) / 2 =
    // 150 and its top is 50 + (300 - 100) / 2 = 150.
    EXPECT_EQ(host.ScreenRect(child), (ui::Rect{150, 150, 350, 250}));
    // A minimised owner is not used for centring. The old work area happens to give the same
    // rectangle, so the larger one set below is what tells the two cases apart.
    window.ShowWindow(ui::SW_MINIMIZE);
    child.CenterWindow();
    EXPECT_EQ(host.ScreenRect(child), (ui::Rect{150, 150, 350, 250})) << "work area centre";
    host.SetWorkArea({0, 0, 1280, 800});
    child.CenterWindow();
    // In the full work area the child lands at (1280 - 200) / 2 = 540 and (800 - 100) / 2 = 350.
    EXPECT_EQ(host.ScreenRect(child), (ui::Rect{540, 350, 740, 450}));
    EXPECT_EQ(ui::FindWindow(L"child"), &child);
    EXPECT_EQ(ui::FindWindow(L"nobody"), nullptr);
}

// Keys go to the control with the focus, which the first click gives to btn_install.
TEST_F(HeadlessWindowTest, FocusMovesWithTabAndKeysActivate) {
    host.Click(window, L"btn_install");
    window.events.clear();
    host.KeyDown(window, ui::VK_RETURN);
    host.KeyDown(window, ui::VK_SPACE);
    EXPECT_EQ(window.events, (std::vector<std::string>{"click:btn_install", "click:btn_install"}));
    window.events.clear();
    // The old control loses the focus before the next one gets it, and both events come from this
    // one key.
    host.KeyDown(window, ui::VK_TAB);
    EXPECT_EQ(window.events,
              (std::vector<std::string>{"killfocus:btn_install", "setfocus:chk_agree"}));
    window.events.clear();
    // On a check box, Space raises the click first and then the change of state, in the same order
    // as a mouse click.
    host.KeyDown(window, ui::VK_SPACE);
    EXPECT_EQ(window.events,
              (std::vector<std::string>{"click:chk_agree", "selectchanged:chk_agree"}));
}

}  // namespace

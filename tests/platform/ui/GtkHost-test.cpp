// The sample skin in a real GTK window on a private X server: it shows, a click reaches
// its handler, and a question asked from a worker thread is answered in a GTK dialog.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>

#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::OnPath;
using testsupport::ReadAll;
using testsupport::Shell;
using testsupport::WaitFor;

// The environment of a child that runs on `display`.
std::vector<std::string> On(const std::string& display) {
    // The string has the NAME=value form, for example "DISPLAY=:99", and is handed to Child for a
    // program that must draw on the private server.
    return {"DISPLAY=" + display};
}

// Returns the pixel as 0xRRGGBB. An unreadable PNG or a point outside the image gives 0, which is
// black and equals none of the colours the test looks for, so a caller can poll until the right
// picture appears.
std::uint32_t PixelOf(const fs::path& png, int x, int y) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    std::uint32_t c = 0;
    // Cairo reports a failed load through the surface's status and not by a null pointer. The
    // range check keeps the read below inside the pixel buffer.
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 &&
        x < cairo_image_surface_get_width(s) && y < cairo_image_surface_get_height(s)) {
        // Cairo asks for a flush before its pixel memory is read directly.
        cairo_surface_flush(s);
        auto* data = cairo_image_surface_get_data(s);
        // Rows are a stride apart, which may be more than width * 4, so y is multiplied by the
        // stride and x by the four bytes of a pixel.
        c = *reinterpret_cast<std::uint32_t*>(data + y * cairo_image_surface_get_stride(s) + x * 4);
    }
    cairo_surface_destroy(s);
    // Drops the top byte, so the result compares with a plain six-digit colour.
    return c & 0xFFFFFF;
}

// Brings up the X server first, then the window manager on its display, and lets the test body
// start once the window manager answers. Members are destroyed in reverse order, so wm goes before
// the server it is connected to.
class GtkHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing tool skips the test and does not fail it. GTEST_SKIP returns from SetUp, so
        // nothing below it is started.
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "import"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        // The process id in the name keeps test processes that run at the same time out of each
        // other's logs.
        dir = fs::path(::testing::TempDir()) / ("gtkhost-" + std::to_string(getpid()));
        fs::create_directories(dir);
        // The call fills xvfb and returns the display name. An empty name means the server did not
        // come up, and its log becomes the failure message.
        display = testsupport::StartXvfb(xvfb, dir / "xvfb.log");
        ASSERT_FALSE(display.empty()) << ReadAll(dir / "xvfb.log");
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                     On(display), dir / "openbox.log");
        // Minimising, activating and moving below depend on the window manager, so it has to be
        // running before the sample opens its window.
        ASSERT_TRUE(testsupport::WaitForWindowManager(display, 20s)) << "openbox did not start";
    }

    fs::path dir;
    std::string display;
    std::unique_ptr<Child> xvfb, wm;
};

// Works from outside the process: xdotool supplies the input, screenshots show the painting, and
// the sample's output file tells which handlers ran. The steps build on each other, since each
// click needs the position the step before it left.
TEST_F(GtkHostTest, SampleShowsTakesAClickAndAnswersAWorkersQuestion) {
    const fs::path out = dir / "sample.out";
    Child sample({NORVANE_UI_GTK_SAMPLE}, On(display), out);
    ASSERT_TRUE(sample.Started());
    // The sample prints this line after it has created and centred its window, so the position
    // read below is the centred one.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("shown") != std::string::npos; }, 30s))
        << ReadAll(out);
    std::string id = Shell(display, "xdotool search --sync --onlyvisible --name 'Sample title'");
    ASSERT_FALSE(id.empty()) << ReadAll(out);
    // xdotool prints one id per line and the first is used. Without a newline, find gives npos and
    // substr keeps the whole string.
    id = id.substr(0, id.find('\n'));

    // Where the window is: centred on the 1280x800 screen.
    std::string geometry = Shell(display, "xdotool getwindowgeometry --shell " + id);
    int x = -1, y = -1;
    std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d", &x);
    std::sscanf(geometry.c_str() + geometry.find("Y="), "Y=%d", &y);
    // The client area is 400x300, so the left edge is (1280 - 400) / 2 = 440 and the top is (800 -
    // 300) / 2 = 250.
    EXPECT_EQ(x, 440) << geometry;
    EXPECT_EQ(y, 250) << geometry;

    const fs::path shot = dir / "window.png";
    ASSERT_TRUE(WaitFor(
        [&] {
            // Each round takes a new screenshot, because a window can be visible before its first
            // paint has reached the screen.
            Shell(display, "import -window root " + shot.string());
            // The offsets are client coordinates, so (12, 42) is read at (452, 292) on the screen.
            return PixelOf(shot, x + 12, y + 42) == 0x20A040;
        },
        20s))
        << "btn_install is not green in " << shot;
    EXPECT_EQ(PixelOf(shot, x + 395, y + 25), 0xC03030u) << "closebtn";
    EXPECT_EQ(PixelOf(shot, x + 350, y + 60), 0x1060F0u) << "logo";
    EXPECT_EQ(PixelOf(shot, x + 18, y + 188), 0xF08000u) << "option_0";

    // minbtn minimises; activating the window brings it back.
    Shell(display, "xdotool mousemove --sync " + std::to_string(x + 355) + " " +
                       std::to_string(y + 15) + " click 1");
    ASSERT_TRUE(WaitFor(
        [&] {
            // While the window is minimised this property lists _NET_WM_STATE_HIDDEN. The window
            // manager sets it in its own time, hence the polling.
            return Shell(display, "xprop -id " + id + " _NET_WM_STATE").find("HIDDEN") !=
                   std::string::npos;
        },
        20s))
        << "not minimised";
    Shell(display, "xdotool windowactivate --sync " + id);
    ASSERT_TRUE(WaitFor(
        [&] {
            return Shell(display, "xprop -id " + id + " _NET_WM_STATE").find("HIDDEN") ==
                   std::string::npos;
        },
        20s));

    // Dragging the caption moves the window (again if the first press came before the
    // window manager had mapped it back).
    int nx = x, ny = y;
    // Refreshes nx and ny and tells whether the window has left (x, y). It serves both as the
    // loop's stop condition and as the predicate to wait on.
    auto position = [&] {
        std::string g = Shell(display, "xdotool getwindowgeometry --shell " + id);
        std::sscanf(g.c_str() + g.find("X="), "X=%d", &nx);
        std::sscanf(g.c_str() + g.find("Y="), "Y=%d", &ny);
        return nx != x || ny != y;
    };
    // The position is checked before each attempt, so a drag that has worked is not repeated and
    // the window does not move twice.
    for (int attempt = 0; attempt < 5 && !position(); ++attempt) {
        std::this_thread::sleep_for(300ms);
        // Presses on the caption at (150, 12) and releases at (250, 62), with one stop between, so
        // the window should follow by 100 and 50.
        Shell(display, "xdotool mousemove --sync " + std::to_string(x + 150) + " " +
                           std::to_string(y + 12) + " mousedown 1 mousemove --sync " +
                           std::to_string(x + 200) + " " + std::to_string(y + 40) +
                           " mousemove --sync " + std::to_string(x + 250) + " " +
                           std::to_string(y + 62) + " mouseup 1");
        WaitFor(position, 3s);
    }
    ASSERT_EQ(nx, x + 100);
    ASSERT_EQ(ny, y + 50);
    // The clicks below are relative to the window's new corner, (540, 300) after a start at (440,
    // 250).
    x = nx;
    y = ny;

    Shell(display, "xdotool mousemove --sync " + std::to_string(x + 60) + " " +
                       std::to_string(y + 60) + " click 1");
    ASSERT_TRUE(
        WaitFor([&] { return ReadAll(out).find("click btn_install") != std::string::npos; }, 20s))
        << ReadAll(out);

    // Abort/Retry/Ignore: Escape does not answer it; Return takes the first button.
    std::string failure =
        Shell(display, "xdotool search --sync --onlyvisible --name 'Sample failure'");
    ASSERT_FALSE(failure.empty()) << ReadAll(out);
    failure = failure.substr(0, failure.find('\n'));
    Shell(display, "xdotool windowactivate --sync " + failure + " key --clearmodifiers Escape");
    // That nothing happens cannot be polled for, so the test gives a wrong answer half a second to
    // appear.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ReadAll(out).find("answer"), std::string::npos) << ReadAll(out);
    Shell(display, "xdotool windowactivate --sync " + failure + " key --clearmodifiers Return");
    // 3 is the value of Abort, the first of the three buttons.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("answer 3") != std::string::npos; }, 20s))
        << ReadAll(out);

    // The worker opens this box after the first call has returned, so its appearance also shows
    // that the first answer got back to the worker.
    std::string box = Shell(display, "xdotool search --sync --onlyvisible --name 'Sample box'");
    ASSERT_FALSE(box.empty()) << ReadAll(out);
    box = box.substr(0, box.find('\n'));
    Shell(display, "import -window root " + (dir / "question.png").string());
    Shell(display, "xdotool windowactivate --sync " + box + " key --clearmodifiers Return");
    // 6 is the value of Yes, the first button of this box.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("answer 6") != std::string::npos; }, 20s))
        << ReadAll(out);
    // The worker closes the window after the second answer, which ends the sample's loop. The
    // output is read after the exit because the last lines are not flushed one by one.
    EXPECT_EQ(sample.Wait(20s), 0) << ReadAll(out);
    EXPECT_NE(ReadAll(out).find("close 1000\ndestroy\ndone"), std::string::npos) << ReadAll(out);
}

}  // namespace

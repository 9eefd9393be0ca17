// The real downloader under a private X server with a window manager: it opens its
// window centred, and a second start brings that window to the front and exits with -1.
#include <gtest/gtest.h>

#include <memory>

#include "ProcessHelpers.h"

namespace windowtest {
namespace {

namespace fs = std::filesystem;

// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
        ++n;
    }
    return n;
}

class WindowDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        // The process id keeps parallel runs apart, and the removal clears leftovers from an
        // earlier process that had the same id.
        dir = fs::path(::testing::TempDir()) / ("window-display-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "pf");
        // This has to come before the first Env() call, which puts the display name into the
        // children's environment.
        display = StartXvfb(xvfb, dir / "xvfb.log");
        ASSERT_FALSE(display.empty()) << ReadAll(dir / "xvfb.log");
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, Env(),
                                     dir / "openbox.log");
        ASSERT_TRUE(WaitForWindowManager(display, 20s)) << "openbox did not start";
    }

    std::vector<std::string> Env() const {
        // No session bus: the downloader's taskbar calls do nothing here.
        return {"DISPLAY=" + display,
                "NORVANE_PROGRAM_FILES=" + (dir / "pf").string(),
                "LANGUAGE=en_US",
                "DBUS_SESSION_BUS_ADDRESS=",
                "XDG_RUNTIME_DIR=" + dir.string(),
                "NORVANE_REGISTRY_DIR=" + (dir / "registry").string()};
    }

    // Gives the first match only. While no window is visible the output is empty and so is the
    // result, which callers use as "not yet".
    std::string WindowId() {
        std::string id =
            Shell(display, "xdotool search --onlyvisible --name 'Astrel for Android Setup'");
        return id.substr(0, id.find('\n'));
    }

    fs::path dir;
    std::string display;
    std::unique_ptr<Child> xvfb, wm;
};

TEST_F(WindowDisplayTest, OpensCentredAndASecondStartBringsItToTheFront) {
    Child first({NORVANE_SETUP_BINARY}, Env(), dir / "first.out");
    ASSERT_TRUE(first.Started());
    std::string id;
    int early = -1;
    // The wait ends when the window appears or the process exits, so a failed start doesn't use up
    // the 40 seconds. Wait gives -1 while the child is running, and the second condition turns an
    // early exit into a failure.
    ASSERT_TRUE(
        WaitFor([&] { return !(id = WindowId()).empty() || (early = first.Wait(0ms)) != -1; },
                40s) &&
        early == -1)
        << "exit status " << early
        << (early == 255 ? " (another downloader on this machine holds the instance lock)" : "")
        << "\n"
        << ReadAll(dir / "first.out");

    std::string geometry;
    int x = -1, y = -1, w = -1, h = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            geometry = Shell(display, "xdotool getwindowgeometry --shell " + id);
            std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d", &x);
            std::sscanf(geometry.c_str() + geometry.find("Y="), "Y=%d", &y);
            std::sscanf(geometry.c_str() + geometry.find("WIDTH="), "WIDTH=%d", &w);
            std::sscanf(geometry.c_str() + geometry.find("HEIGHT="), "HEIGHT=%d", &h);
            // Centred on a 1280 by 800 screen, the 650 by 360 window has its corner at (315, 220).
            // The query is repeated because the window can be visible before it reaches its final
            // place.
            return x == (1280 - 650) / 2 && y == (800 - 360) / 2;
        },
        10s))
        << geometry;
    EXPECT_EQ(w, 650);
    EXPECT_EQ(h, 360);

    // Minimised, then a second start: it exits with -1 and the first window is back.
    Shell(display, "xdotool windowminimize --sync " + id);
    // The minimised state must be seen before the second start. Otherwise the later check for
    // "Normal" could pass on the state from before the minimising.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Shell(display, "xprop -id " + id + " WM_STATE").find("Iconic") !=
                   std::string::npos;
        },
        10s));
    Child second({NORVANE_SETUP_BINARY}, Env(), dir / "second.out");
    ASSERT_TRUE(second.Started());
    // An exit status keeps only the low 8 bits, so -1 arrives as 255.
    EXPECT_EQ(second.Wait(40s), 255) << ReadAll(dir / "second.out");
    EXPECT_TRUE(WaitFor(
        [&] {
            return Shell(display, "xprop -id " + id + " WM_STATE").find("Normal") !=
                   std::string::npos;
        },
        10s))
        << Shell(display, "xprop -id " + id + " WM_STATE");
    // Being restored does not prove that the window has the focus, so the active window is
    // compared as well.
    EXPECT_TRUE(WaitFor(
        [&] {
            std::string active = Shell(display, "xdotool getactivewindow");
            return active.substr(0, active.find('\n')) == id;
        },
        10s));
    // The first one is still running; the second ran the start-up before the check.
    EXPECT_EQ(first.Wait(200ms), -1);
    fs::path log = dir / "pf" / "norvane_down" / "norvane-setup" / "Log" / "norvane_down.log";
    // Both processes get the same environment and so share this log: one line from each makes two.
    // The newline in the pattern restricts the count to lines that end with this text.
    EXPECT_EQ(Count(ReadAll(log), "LoadResZipFile\n"), 2u) << log;
}

}  // namespace
}  // namespace windowtest

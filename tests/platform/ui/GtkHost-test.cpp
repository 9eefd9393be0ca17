// The sample skin in a real GTK window on a private X server: it shows, a click reaches
// its handler, and a question asked from a worker thread is answered in a GTK dialog.
#include <gtest/gtest.h>

#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool OnPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process that is killed when the object goes.
class Child {
public:
    Child(std::vector<std::string> argv, const std::string& display, const fs::path& out,
          int extraFd = -1) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "DISPLAY=", 8) != 0) {
                env.emplace_back(*e);
            }
        }
        if (!display.empty()) {
            env.push_back("DISPLAY=" + display);
        }
        std::vector<char*> args, envp;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!out.empty()) {
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        if (extraFd >= 0) {
            posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
        }
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] bool Started() const { return pid_ > 0; }
    // The exit status, or -1 when it is still running after timeout.
    int Wait(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

std::string Shell(const std::string& display, const std::string& command) {
    std::string full = "DISPLAY=" + display + " timeout 30 " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(full.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        pclose(p);
    }
    return out;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

std::uint32_t PixelOf(const fs::path& png, int x, int y) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    std::uint32_t c = 0;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && x >= 0 && y >= 0 &&
        x < cairo_image_surface_get_width(s) && y < cairo_image_surface_get_height(s)) {
        cairo_surface_flush(s);
        auto* data = cairo_image_surface_get_data(s);
        c = *reinterpret_cast<std::uint32_t*>(data + y * cairo_image_surface_get_stride(s) + x * 4);
    }
    cairo_surface_destroy(s);
    return c & 0xFFFFFF;
}

class GtkHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "import"}) {
            if (!OnPath(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        dir = fs::path(::testing::TempDir()) / ("gtkhost-" + std::to_string(getpid()));
        fs::create_directories(dir);
        // The server picks a free display number and writes it to the pipe.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"},
            "", dir / "xvfb.log", fds[1]);
        close(fds[1]);
        ASSERT_TRUE(xvfb->Started());
        std::string number;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') {
            number += ch;
        }
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << ReadAll(dir / "xvfb.log");
        display = ":" + number;
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, display,
                                     dir / "openbox.log");
        ASSERT_TRUE(WaitFor(
            [&] {
                return !Shell(display, "xprop -root _NET_SUPPORTING_WM_CHECK").empty() &&
                       Shell(display, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                           std::string::npos;
            },
            20s))
            << "openbox did not start";
    }

    fs::path dir;
    std::string display;
    std::unique_ptr<Child> xvfb, wm;
};

TEST_F(GtkHostTest, SampleShowsTakesAClickAndAnswersAWorkersQuestion) {
    const fs::path out = dir / "sample.out";
    Child sample({NORVANE_UI_GTK_SAMPLE}, display, out);
    ASSERT_TRUE(sample.Started());
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("shown") != std::string::npos; }, 30s))
        << ReadAll(out);
    std::string id = Shell(display, "xdotool search --sync --onlyvisible --name 'Sample title'");
    ASSERT_FALSE(id.empty()) << ReadAll(out);
    id = id.substr(0, id.find('\n'));

    // Where the window is: centred on the 1280x800 screen.
    std::string geometry = Shell(display, "xdotool getwindowgeometry --shell " + id);
    int x = -1, y = -1;
    std::sscanf(geometry.c_str() + geometry.find("X="), "X=%d", &x);
    std::sscanf(geometry.c_str() + geometry.find("Y="), "Y=%d", &y);
    EXPECT_EQ(x, 440) << geometry;
    EXPECT_EQ(y, 250) << geometry;

    const fs::path shot = dir / "window.png";
    ASSERT_TRUE(WaitFor(
        [&] {
            Shell(display, "import -window root " + shot.string());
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
    auto position = [&] {
        std::string g = Shell(display, "xdotool getwindowgeometry --shell " + id);
        std::sscanf(g.c_str() + g.find("X="), "X=%d", &nx);
        std::sscanf(g.c_str() + g.find("Y="), "Y=%d", &ny);
        return nx != x || ny != y;
    };
    for (int attempt = 0; attempt < 5 && !position(); ++attempt) {
        std::this_thread::sleep_for(300ms);
        Shell(display, "xdotool mousemove --sync " + std::to_string(x + 150) + " " +
                           std::to_string(y + 12) + " mousedown 1 mousemove --sync " +
                           std::to_string(x + 200) + " " + std::to_string(y + 40) +
                           " mousemove --sync " + std::to_string(x + 250) + " " +
                           std::to_string(y + 62) + " mouseup 1");
        WaitFor(position, 3s);
    }
    ASSERT_EQ(nx, x + 100);
    ASSERT_EQ(ny, y + 50);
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
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(ReadAll(out).find("answer"), std::string::npos) << ReadAll(out);
    Shell(display, "xdotool windowactivate --sync " + failure + " key --clearmodifiers Return");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("answer 3") != std::string::npos; }, 20s))
        << ReadAll(out);

    std::string box = Shell(display, "xdotool search --sync --onlyvisible --name 'Sample box'");
    ASSERT_FALSE(box.empty()) << ReadAll(out);
    box = box.substr(0, box.find('\n'));
    Shell(display, "import -window root " + (dir / "question.png").string());
    Shell(display, "xdotool windowactivate --sync " + box + " key --clearmodifiers Return");
    ASSERT_TRUE(WaitFor([&] { return ReadAll(out).find("answer 6") != std::string::npos; }, 20s))
        << ReadAll(out);
    EXPECT_EQ(sample.Wait(20s), 0) << ReadAll(out);
    EXPECT_NE(ReadAll(out).find("close 1000\ndestroy\ndone"), std::string::npos) << ReadAll(out);
}

}  // namespace

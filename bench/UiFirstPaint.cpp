// Time from process start to the first paint of the sample window on the GTK host,
// against a plain GTK window that draws one image, measured in the same run.
// Usage: bench_ui_first_paint [rounds]   (uses $DISPLAY, else starts its own Xvfb)
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/Utf8.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkHost.h"

// Runs itself again as a child in one of two modes and times how long that child takes to report
// its first paint. The parent starts an Xvfb if there is no display, then calls TimeChild for the
// two modes in turn and prints medians, minimums and their ratio. PlainChild and ToolkitChild
// share ReportPainted, which writes one line to stdout, and TimeChild has made that stdout a pipe.
// The display has to be in the environment before the first child starts, because children inherit
// it through environ.
extern char** environ;

namespace {

// The flush is what stops the clock: stdout is a pipe here and so fully buffered, and without it
// the line would wait until the child exits.
void ReportPainted() {
    std::fputs("painted\n", stdout);
    std::fflush(stdout);
}

// --- the peer: one image in a plain undecorated GTK window ---
int PlainChild() {
    gtk_init(nullptr, nullptr);
    // Static because the draw handler below is a lambda without captures, the kind that converts
    // to a plain function pointer, and it still has to reach the image.
    static cairo_surface_t* image =
        cairo_image_surface_create_from_png(NORVANE_UI_SAMPLE_SKIN "/img/banner.png");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), "plain");
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, 400, 300);
    gtk_container_add(GTK_CONTAINER(window), area);
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                         cairo_set_source_surface(cr, image, 10, 40);
                         cairo_paint(cr);
                         static bool once = false;
                         if (!once) {
                             once = true;
                             ReportPainted();
                             // Quitting from an idle callback lets the draw handler return before
                             // the main loop ends. G_SOURCE_REMOVE makes the callback run once.
                             g_idle_add(
                                 +[](gpointer) -> gboolean {
                                     gtk_main_quit();
                                     return G_SOURCE_REMOVE;
                                 },
                                 nullptr);
                         }
                         // TRUE ends the handling of the draw signal, so no further handler draws
                         // on this widget.
                         return TRUE;
                     }),
                     nullptr);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// --- ours: the sample skin through the toolkit ---
class BenchFrame : public ui::WindowImplBase {
public:
    std::wstring GetWindowClassName() const override { return L"BenchFrame"; }
    std::wstring GetSkinFile() override { return L"main.xml"; }

private:
    // The first paint ends the run.
    void OnPaint(cairo_t* cr, const ui::Rect& dirty) override {
        // The skin is painted before the report, so the measured time includes its drawing; the
        // plain child keeps the same order.
        m_pm.Paint(cr, dirty);
        if (!painted_) {
            painted_ = true;
            ReportPainted();
            PostMessage(ui::WM_CLOSE, 0);
        }
    }
    // Keeps a later paint from writing a second line or posting another close.
    bool painted_ = false;
};

// The host is declared before the frame, so it is destroyed after it. Both failure exits leave
// without the paint line, which TimeChild sees as end of file and turns into -1.
int ToolkitChild() {
    ui::gtk::GtkHost host;
    if (!host.Ready()) {
        return 77;
    }
    ui::PaintManager::SetResourcePath(utf8::Decode(NORVANE_UI_SAMPLE_SKIN "/"));
    BenchFrame frame;
    if (!frame.Create(nullptr, L"toolkit")) {
        return 1;
    }
    frame.CenterWindow();
    frame.ShowModal();
    return 0;
}

// Spawns this program as a child and returns milliseconds until it reported its paint.
double TimeChild(const char* self, const char* mode) {
    // The child writes to fds[1] as its stdout and the parent reads fds[0].
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const char* argv[] = {self, "--child", mode, nullptr};
    pid_t pid = -1;
    // The clock starts before the spawn, so process creation and library loading count.
    auto start = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid, self, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its own write end, or a child that dies without painting would leave
    // the read loop waiting for an end of file that cannot come.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    std::string line;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') {
        line += ch;
    }
    // Taken before waitpid, so the child's shutdown is not part of the result.
    auto end = std::chrono::steady_clock::now();
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (line != "painted") {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Takes the upper middle value for an even count: of 15 values it is index 7, of 4 values index 2.
// The vector is a copy, so sorting leaves the caller's order alone.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) {
        return std::strcmp(argv[2], "plain") == 0 ? PlainChild() : ToolkitChild();
    }
    // Text that is not a number gives 0 from atoi and is raised to 1, so the vectors hold at least
    // one value when min_element is dereferenced below.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    // Stays -1 when a display was already there, and the end of main then has no server to stop.
    pid_t xvfb = -1;
    if (!std::getenv("DISPLAY")) {
        int fds[2];
        if (pipe(fds) != 0) {
            return 1;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        const char* xargv[] = {"Xvfb",        "-displayfd", "3",   "-screen", "0",
                               "1280x800x24", "-nolisten",  "tcp", nullptr};
        if (posix_spawnp(&xvfb, "Xvfb", &fa, nullptr, const_cast<char**>(xargv), environ) != 0) {
            std::fprintf(stderr, "no DISPLAY and no Xvfb\n");
            return 1;
        }
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        // With -displayfd the server picks a free display and writes its number and a newline once
        // it is ready, so this read also waits for start-up. A reply of 99 becomes DISPLAY=:99.
        std::string number;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') {
            number += ch;
        }
        close(fds[0]);
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }

    std::vector<double> plain, ours;
    TimeChild(argv[0], "plain");  // warm the caches once for both
    TimeChild(argv[0], "toolkit");
    // Alternating the two modes lets a slow change in machine load fall on both alike.
    for (int i = 0; i < rounds; ++i) {
        double p = TimeChild(argv[0], "plain");
        double t = TimeChild(argv[0], "toolkit");
        if (p < 0 || t < 0) {
            std::fprintf(stderr, "a child did not paint\n");
            return 1;
        }
        plain.push_back(p);
        ours.push_back(t);
    }
    double mp = Median(plain), mt = Median(ours);
    std::printf("start to first paint, %d rounds, display %s\n", rounds, std::getenv("DISPLAY"));
    std::printf("  plain GTK window, one image : median %7.1f ms  min %7.1f ms\n", mp,
                *std::min_element(plain.begin(), plain.end()));
    std::printf("  toolkit, sample skin        : median %7.1f ms  min %7.1f ms\n", mt,
                *std::min_element(ours.begin(), ours.end()));
    std::printf("  ratio toolkit / plain       : %.2f\n", mp > 0 ? mt / mp : 0.0);
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return 0;
}

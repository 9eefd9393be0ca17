// The sample skin in a real window on the GTK host, for the display tests and by hand.
// Prints one line per thing that happens; Install asks two questions from a worker
// thread (Abort/Retry/Ignore, then Yes/No), and then closes the window without asking.
// Usage: ui_gtk_sample [--rtl] [--quit-after-paint]
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/os/Utf8.h"
#include "platform/ui/Window.h"
#include "platform/ui/gtk/GtkHost.h"

namespace {

// Prints its events to stdout and runs the question sequence. OnClick starts the worker, the
// worker's answers lead to a posted close, and OnClose lets that close through to OnDestroy, which
// ends the loop in main.
class SampleFrame : public ui::WindowImplBase {
public:
    explicit SampleFrame(bool rtl) : rtl_(rtl) {}
    std::wstring GetWindowClassName() const override { return L"SampleFrame"; }
    std::wstring GetSkinFile() override { return L"main.xml"; }

    void InitWindow() override { std::printf("init\n"); }

    void OnClick(ui::NotifyMsg& msg) override {
        std::string name = utf8::Encode(msg.sender->GetName());
        std::printf("click %s\n", name.c_str());
        // Output that goes to a file is buffered in blocks, so without the flush a reader polling
        // the file would not see the line in time.
        std::fflush(stdout);
        if (name == "btn_install") {
            // The handler returns at once and the window's loop goes on while the worker waits for
            // its answers. The thread captures this, so the frame has to outlive the worker's last
            // use of it.
            std::thread([this] {
                unsigned flags = ui::MB_YESNO | ui::MB_ICONQUESTION;
                if (rtl_) {
                    flags |= ui::MB_RTLREADING | ui::MB_RIGHT | ui::MB_SETFOREGROUND;
                }
                // Clearing the low byte removes the Yes/No and question-icon bits and keeps the
                // layout bits. With rtl_ the flags 0x190024 become 0x190000, and the box gets
                // 0x190032.
                int failed =
                    ui::MessageBox(this, L"The download failed.", L"Sample failure",
                                   ui::MB_ABORTRETRYIGNORE | ui::MB_ICONWARNING | (flags & ~0xFFu));
                std::printf("answer %d\n", failed);
                std::fflush(stdout);
                int answer =
                    ui::MessageBox(this, L"Continue the installation?", L"Sample box", flags);
                std::printf("answer %d\n", answer);
                std::fflush(stdout);
                // 1000 is the one value OnClose passes on, so this close goes through without a
                // question.
                PostMessage(ui::WM_CLOSE, 1000);
            }).detach();
        }
        WindowImplBase::OnClick(msg);
    }

    ui::LRESULT OnDestroy(ui::UINT m, ui::WPARAM w, ui::LPARAM l, bool& handled) override {
        std::printf("destroy\n");
        // Ends the loop that ShowModal runs. main does not use the code 18 and returns 0.
        ui::PostQuitMessage(18);
        return WindowImplBase::OnDestroy(m, w, l, handled);
    }

    ui::LRESULT OnClose(ui::UINT m, ui::WPARAM w, ui::LPARAM l, bool& handled) override {
        std::printf("close %lu\n", static_cast<unsigned long>(w));
        std::fflush(stdout);
        // Any other close request is printed and stops here without reaching the base class.
        if (w != 1000) {
            return 0;
        }
        return WindowImplBase::OnClose(m, w, l, handled);
    }

private:
    bool rtl_;
};

}  // namespace

int main(int argc, char** argv) {
    bool rtl = false;
    for (int i = 1; i < argc; ++i) {
        rtl = rtl || std::strcmp(argv[i], "--rtl") == 0;
    }
    // The host comes before the frame, and being declared first it is also destroyed last.
    ui::gtk::GtkHost host(rtl);
    // The separate exit status tells a missing display from a window that could not be created,
    // which gives 1.
    if (!host.Ready()) {
        std::fprintf(stderr, "no display\n");
        return 77;
    }
    ui::PaintManager::SetResourcePath(utf8::Decode(NORVANE_UI_SAMPLE_SKIN "/"));
    SampleFrame frame(rtl);
    if (!frame.Create(nullptr, L"Sample title", 0x96C80000)) {
        return 1;
    }
    // Centring comes before the rectangle is read, so the printed corner is the final one.
    frame.CenterWindow();
    ui::Rect r = frame.GetWindowRect();
    std::printf("shown %d %d\n", r.left, r.top);
    // ShowModal blocks until the window is gone, so the line has to be out before it.
    std::fflush(stdout);
    frame.ShowModal();
    std::printf("done\n");
    return 0;
}

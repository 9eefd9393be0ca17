// A host without a display, for tests: windows render into images, input comes from the
// test (a control by name or a point), message boxes and the folder chooser answer from a
// script, and timers run on a clock that the test advances.
//
// Use it from the thread that made it (the user-interface thread); workers reach that
// thread through the core's queue, which Pump and PumpUntil run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Host.h"
#include "platform/ui/Window.h"

namespace ui::headless {

struct MessageBoxCall {
    std::wstring text;
    std::wstring caption;
    unsigned flags = 0;
    bool hasOwner = false;
    std::vector<MessageBoxButton> buttons;
};

class HeadlessHost : public IHost {
public:
    // Becomes the process's host (SetHost) until destroyed.
    HeadlessHost();
    ~HeadlessHost() override;

    // The screen's work area given to centring (default 0,0,1280,800).
    void SetWorkArea(Rect workArea);

    // --- rendering ---
    // Paints the window's client area now and writes it as PNG. False on failure.
    bool SavePng(WindowImplBase& window, const std::string& path);
    // The colour (0xAARRGGBB) of one client pixel of a fresh paint.
    [[nodiscard]] Color PixelAt(WindowImplBase& window, Point pt);

    // --- input ---
    // Moves the mouse to the centre of the named control, presses and releases there.
    // False when the control is missing or not visible.
    bool Click(WindowImplBase& window, std::wstring_view name);
    void ClickAt(WindowImplBase& window, Point pt);
    void MouseMove(WindowImplBase& window, Point pt);
    void MouseDown(WindowImplBase& window, Point pt);
    void MouseUp(WindowImplBase& window, Point pt);
    void KeyDown(WindowImplBase& window, WPARAM vk, bool alt = false);
    void TypeText(WindowImplBase& window, std::wstring_view text);
    // The window manager's close (title-bar button, Alt+F4).
    void RequestClose(WindowImplBase& window);

    // --- scripted answers ---
    // Each box takes the next answer; with none left the handler (if any) answers, else
    // the box answers IDCANCEL (IDNO for Yes/No, IDABORT for Abort/Retry/Ignore, IDOK for
    // OK). Every box is recorded either way.
    void PushMessageBoxAnswer(int answer);
    // Runs inside the box (user-interface thread; it may pump or post).
    void SetMessageBoxHandler(std::function<int(const MessageBoxCall&)> handler);
    [[nodiscard]] std::vector<MessageBoxCall> MessageBoxes() const;
    // nullopt: Cancel; a string: the folder chosen.
    void PushFolderAnswer(std::optional<std::wstring> folder);
    [[nodiscard]] std::vector<std::wstring> FolderPickerTitles() const;

    // --- loop and clock ---
    // Runs queued work (posts, sends from workers, calls from workers) until none is left.
    int Pump();
    // Pumps until done() holds or timeout (real time) passes; false on time-out.
    bool PumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Moves the clock on; every timer due meanwhile fires in time order, with the queue
    // pumped after each tick.
    void AdvanceClock(std::chrono::milliseconds ms);
    [[nodiscard]] std::chrono::milliseconds Now() const;
    [[nodiscard]] std::vector<std::uintptr_t> ActiveTimers() const;

    // --- window facts ---
    [[nodiscard]] bool IsShown(WindowImplBase& window) const;
    [[nodiscard]] bool IsMinimized(WindowImplBase& window) const;
    [[nodiscard]] Rect ScreenRect(WindowImplBase& window) const;
    [[nodiscard]] std::wstring Title(WindowImplBase& window) const;
    [[nodiscard]] int IconBytes(WindowImplBase& window) const;

    // IHost
    std::unique_ptr<INativeWindow> CreateNativeWindow(IWindowSink& sink,
                                                      const WindowParams& params) override;
    void Wake() override;
    void RunLoop(const std::function<bool()>& stop) override;
    int MessageBox(const MessageBoxRequest& request) override;
    std::optional<std::wstring> BrowseForFolder(INativeWindow* owner,
                                                std::wstring_view title) override;
    std::uintptr_t StartTimer(unsigned elapseMs, std::function<void()> fire) override;
    void StopTimer(std::uintptr_t handle) override;

    class Window;  // the native window of this host

private:
    Window& Native(WindowImplBase& window) const;

    struct Timer {
        unsigned elapse = 0;
        std::chrono::milliseconds due{0};
        std::function<void()> fire;
    };

    Rect workArea_{0, 0, 1280, 800};
    std::chrono::milliseconds now_{0};
    std::uintptr_t nextTimer_ = 1;
    std::map<std::uintptr_t, Timer> timers_;
    std::deque<int> answers_;
    std::function<int(const MessageBoxCall&)> boxHandler_;
    std::vector<MessageBoxCall> boxes_;
    std::deque<std::optional<std::wstring>> folders_;
    std::vector<std::wstring> folderTitles_;
    mutable std::mutex wakeMutex_;
    std::condition_variable wakeCv_;
    bool woken_ = false;
};

}  // namespace ui::headless

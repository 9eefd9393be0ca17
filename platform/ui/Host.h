// What a host (a real display, or the headless test host) gives the core. The core calls
// these only on the user-interface thread, except IHost::Wake.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Types.h"

namespace ui {

// What a native window reports back to the core (user-interface thread).
class IWindowSink {
public:
    virtual ~IWindowSink() = default;
    // Paints the client area into cr (device origin at the client's top left).
    virtual void OnPaint(cairo_t* cr, const Rect& dirty) = 0;
    virtual void OnMouseMove(Point pt) = 0;
    virtual void OnMouseLeave() = 0;
    virtual void OnButtonDown(Point pt) = 0;
    virtual void OnButtonUp(Point pt) = 0;
    virtual void OnKeyDown(WPARAM vk, bool alt) = 0;
    virtual void OnChar(char32_t ch) = 0;
    // The system's own close (window manager, Alt+F4): WM_CLOSE with wParam 0.
    virtual void OnCloseRequest() = 0;
    // The host window got or lost the keyboard focus.
    virtual void OnActivate(bool active) = 0;
};

struct WindowParams {
    std::wstring title;
    Size clientSize;
    Size minSize;
};

// One top-level window of a host.
class INativeWindow {
public:
    virtual ~INativeWindow() = default;
    virtual void Show(bool show) = 0;
    [[nodiscard]] virtual bool IsShown() const = 0;
    virtual void Minimize() = 0;
    virtual void Restore() = 0;
    [[nodiscard]] virtual bool IsMinimized() const = 0;
    virtual void BringToFront() = 0;
    virtual void SetTitle(std::wstring_view title) = 0;
    // PNG bytes, or empty to leave the icon as it is.
    virtual void SetIcon(std::span<const std::uint8_t> png) = 0;
    // New client size, the window's top-left corner staying where it is.
    virtual void ResizeClient(Size size) = 0;
    virtual void MoveTo(Point topLeft) = 0;
    // Position and size on the screen (client area; the window has no frame).
    [[nodiscard]] virtual Rect GetScreenRect() const = 0;
    // The work area of the monitor that holds the window.
    [[nodiscard]] virtual Rect GetWorkArea() const = 0;
    virtual void Invalidate(const Rect& rc) = 0;
    // Starts moving the window with the mouse (the skin's caption was pressed at pt).
    virtual void BeginMoveDrag(Point pt) = 0;
};

struct MessageBoxButton {
    int id = 0;  // IDOK ... IDNO, the answer it gives
    std::wstring label;
    wchar_t accessKey = 0;  // the letter Alt takes it with; 0 for none
};

struct MessageBoxRequest {
    INativeWindow* owner = nullptr;  // may be null
    std::wstring text;
    std::wstring caption;
    unsigned flags = 0;  // MB_* of Types.h
    // In order, labelled in the message-box language (MessageBoxLabels.h).
    std::vector<MessageBoxButton> buttons;
};

class IHost {
public:
    virtual ~IHost() = default;
    [[nodiscard]] virtual std::unique_ptr<INativeWindow> CreateNativeWindow(
        IWindowSink& sink, const WindowParams& params) = 0;
    // Any thread: work is queued; the host calls dispatch::RunPending soon on the
    // user-interface thread. Called with the queue's lock held: it must not call back
    // into the toolkit.
    virtual void Wake() = 0;
    // Runs the host's loop until stop() is true after some event, dispatching queued work.
    virtual void RunLoop(const std::function<bool()>& stop) = 0;
    // A modal box; returns IDOK ... IDNO. Queued work keeps running while it is open.
    virtual int MessageBox(const MessageBoxRequest& request) = 0;
    // A folder chooser: nothing when cancelled, else the chosen folder ("" when the
    // choice has no file-system path).
    virtual std::optional<std::wstring> BrowseForFolder(INativeWindow* owner,
                                                        std::wstring_view title) = 0;
    // Periodic timers; fire calls back on the user-interface thread until KillTimer.
    virtual std::uintptr_t StartTimer(unsigned elapseMs, std::function<void()> fire) = 0;
    virtual void StopTimer(std::uintptr_t handle) = 0;
};

// The host for the process; it must live while windows exist. The calling thread
// becomes the user-interface thread. A host's destructor calls SetHost(nullptr) first.
void SetHost(IHost* host);
[[nodiscard]] IHost* GetHost();

}  // namespace ui

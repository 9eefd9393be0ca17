#include "platform/ui/headless/HeadlessHost.h"

#include <algorithm>
#include <thread>

#include "platform/ui/Dispatcher.h"

namespace ui::headless {

// Holds references to the host and the sink, so both must outlive it. The setters only record
// values; none of them calls back into the sink.
class HeadlessHost::Window : public INativeWindow {
public:
    Window(HeadlessHost& host, IWindowSink& sink, const WindowParams& params)
        : host_(host), sink_(sink), title_(params.title) {
        rect_ = {0, 0, params.clientSize.cx, params.clientSize.cy};
    }

    void Show(bool show) override { shown_ = show; }
    bool IsShown() const override { return shown_; }
    void Minimize() override { minimized_ = true; }
    void Restore() override { minimized_ = false; }
    bool IsMinimized() const override { return minimized_; }
    void BringToFront() override { minimized_ = false; }
    void SetTitle(std::wstring_view title) override { title_ = title; }
    void SetIcon(std::span<const std::uint8_t> png) override {
        iconBytes_ = static_cast<int>(png.size());
    }
    void ResizeClient(Size size) override {
        rect_.right = rect_.left + size.cx;
        rect_.bottom = rect_.top + size.cy;
    }
    void MoveTo(Point p) override {
        // The size is taken before rect_ is overwritten: 0,0,400,300 moved to 50,60 becomes
        // 50,60,450,360.
        int w = rect_.Width(), h = rect_.Height();
        rect_ = {p.x, p.y, p.x + w, p.y + h};
    }
    Rect GetScreenRect() const override { return rect_; }
    // Read from the host at each call, so a later SetWorkArea also counts for windows that exist
    // already.
    Rect GetWorkArea() const override { return host_.workArea_; }
    void Invalidate(const Rect&) override {}
    void BeginMoveDrag(Point) override { ++drags_; }

    IWindowSink& Sink() { return sink_; }

    HeadlessHost& host_;
    IWindowSink& sink_;
    std::wstring title_;
    Rect rect_;
    bool shown_ = false;
    bool minimized_ = false;
    int iconBytes_ = 0;
    int drags_ = 0;
};

HeadlessHost::HeadlessHost() {
    SetHost(this);
}

HeadlessHost::~HeadlessHost() {
    // Another host may have registered itself since; only our own registration is withdrawn.
    if (GetHost() == this) {
        SetHost(nullptr);
    }
    dispatch::Shutdown();
}

void HeadlessHost::SetWorkArea(Rect workArea) {
    workArea_ = workArea;
}

// The cast is unchecked: the window must have a native window, and one made by this host. Callers
// test GetNativeWindow for null first.
HeadlessHost::Window& HeadlessHost::Native(WindowImplBase& window) const {
    return *static_cast<Window*>(window.GetNativeWindow());
}

bool HeadlessHost::SavePng(WindowImplBase& window, const std::string& path) {
    cairo_surface_t* s = window.GetPaintManager().Render();
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    // Render hands over a reference to the surface, so each caller must destroy it, also when the
    // write failed.
    cairo_surface_destroy(s);
    return ok;
}

Color HeadlessHost::PixelAt(WindowImplBase& window, Point pt) {
    cairo_surface_t* s = window.GetPaintManager().Render();
    Color c = 0;
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    // A point outside the image leaves the result at 0, the same value as a fully transparent
    // black pixel.
    if (pt.x >= 0 && pt.y >= 0 && pt.x < w && pt.y < h) {
        const unsigned char* data = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        // Rows are stride bytes apart, which may be more than width * 4. With a stride of 1600,
        // point 3,2 lies at byte 2 * 1600 + 3 * 4 = 3212.
        c = *reinterpret_cast<const std::uint32_t*>(data + pt.y * stride + pt.x * 4);
    }
    cairo_surface_destroy(s);
    return c;
}

bool HeadlessHost::Click(WindowImplBase& window, std::wstring_view name) {
    Control* c = window.GetPaintManager().FindControl(name);
    if (!c || !c->IsVisible()) {
        return false;
    }
    // A paint first, so that the layout is current.
    cairo_surface_destroy(window.GetPaintManager().Render());
    Rect r = c->GetPos();
    // A visible control can still have no area after layout; there is no centre to hit, so this
    // counts as a failed click.
    if (r.IsEmpty()) {
        return false;
    }
    ClickAt(window, r.Center());
    return true;
}

// Each step pumps and checks the native window anew, so if a handler closes it on the press, the
// release does nothing. The WindowImplBase object itself must survive all three steps.
void HeadlessHost::ClickAt(WindowImplBase& window, Point pt) {
    MouseMove(window, pt);
    MouseDown(window, pt);
    MouseUp(window, pt);
}

void HeadlessHost::MouseMove(WindowImplBase& window, Point pt) {
    if (!window.GetNativeWindow()) {
        return;
    }
    Native(window).Sink().OnMouseMove(pt);
    Pump();
}

void HeadlessHost::MouseDown(WindowImplBase& window, Point pt) {
    if (!window.GetNativeWindow()) {
        return;
    }
    Native(window).Sink().OnButtonDown(pt);
    Pump();
}

void HeadlessHost::MouseUp(WindowImplBase& window, Point pt) {
    if (!window.GetNativeWindow()) {
        return;
    }
    Native(window).Sink().OnButtonUp(pt);
    Pump();
}

void HeadlessHost::KeyDown(WindowImplBase& window, WPARAM vk, bool alt) {
    if (!window.GetNativeWindow()) {
        return;
    }
    Native(window).Sink().OnKeyDown(vk, alt);
    Pump();
}

void HeadlessHost::TypeText(WindowImplBase& window, std::wstring_view text) {
    for (wchar_t ch : text) {
        // Checked for each character, because handling the previous one may have closed the
        // window. The queue is pumped once, after the last character.
        if (!window.GetNativeWindow()) {
            return;
        }
        Native(window).Sink().OnChar(static_cast<char32_t>(ch));
    }
    Pump();
}

void HeadlessHost::RequestClose(WindowImplBase& window) {
    if (!window.GetNativeWindow()) {
        return;
    }
    Native(window).Sink().OnCloseRequest();
    Pump();
}

void HeadlessHost::PushMessageBoxAnswer(int answer) {
    answers_.push_back(answer);
}

void HeadlessHost::SetMessageBoxHandler(std::function<int(const MessageBoxCall&)> handler) {
    boxHandler_ = std::move(handler);
}

std::vector<MessageBoxCall> HeadlessHost::MessageBoxes() const {
    return boxes_;
}

void HeadlessHost::PushFolderAnswer(std::optional<std::wstring> folder) {
    folders_.push_back(std::move(folder));
}

std::vector<std::wstring> HeadlessHost::FolderPickerTitles() const {
    return folderTitles_;
}

// Work may queue more work, so batches run until one comes back empty; the result is the number of
// items run in all batches.
int HeadlessHost::Pump() {
    int total = 0;
    for (;;) {
        {
            std::lock_guard lock(wakeMutex_);
            // Cleared before the queue runs, not after: a Wake that arrives during the run then
            // stays set, and the next wait returns at once instead of sleeping over new work.
            woken_ = false;
        }
        int n = dispatch::RunPending();
        if (n == 0) {
            return total;
        }
        total += n;
    }
}

bool HeadlessHost::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Pump();
        if (done()) {
            return true;
        }
        std::unique_lock lock(wakeMutex_);
        // Waits in slices of at most 20 ms, so done() is asked again even when its condition
        // changes without a Wake. With a 50 ms timeout and no wake-ups, the waits end at about 20,
        // 40 and 50 ms.
        if (!wakeCv_.wait_until(lock,
                                std::min(deadline, std::chrono::steady_clock::now() +
                                                       std::chrono::milliseconds(20)),
                                [&] { return woken_; })) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Pump locks wakeMutex_ itself and the mutex is not recursive, so it must be
                // released first. The last pump gives work that arrived at the deadline its chance
                // to satisfy done().
                lock.unlock();
                Pump();
                return done();
            }
        }
    }
}

// Fires due timers one at a time and searches afresh after each, since a callback or pumped work
// may start or stop timers. A 1000 ms timer started at 0 and advanced by 2500 fires at 1000 and
// 2000, and is next due at 3000.
void HeadlessHost::AdvanceClock(std::chrono::milliseconds ms) {
    const auto target = now_ + ms;
    for (;;) {
        Pump();
        // The earliest timer due by the target time; ties go to the lower handle.
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.due <= target &&
                (next == timers_.end() || it->second.due < next->second.due)) {
                next = it;
            }
        }
        if (next == timers_.end()) {
            break;
        }
        // The clock stands at the due time during the callback, so a timer started there counts
        // from that moment and not from the target.
        now_ = next->second.due;
        // Rescheduled before firing, because the callback may stop this timer and so invalidate
        // next. The function is copied for the same reason: erasing the entry would destroy it
        // while it runs.
        next->second.due += std::chrono::milliseconds(next->second.elapse);
        std::function<void()> fire = next->second.fire;
        fire();
    }
    now_ = target;
    Pump();
}

std::chrono::milliseconds HeadlessHost::Now() const {
    return now_;
}

std::vector<std::uintptr_t> HeadlessHost::ActiveTimers() const {
    std::vector<std::uintptr_t> out;
    for (const auto& [handle, t] : timers_) {
        out.push_back(handle);
    }
    return out;
}

bool HeadlessHost::IsShown(WindowImplBase& window) const {
    return window.GetNativeWindow() && Native(window).shown_;
}

bool HeadlessHost::IsMinimized(WindowImplBase& window) const {
    return window.GetNativeWindow() && Native(window).minimized_;
}

Rect HeadlessHost::ScreenRect(WindowImplBase& window) const {
    return window.GetNativeWindow() ? Native(window).rect_ : Rect{};
}

std::wstring HeadlessHost::Title(WindowImplBase& window) const {
    return window.GetNativeWindow() ? Native(window).title_ : std::wstring{};
}

int HeadlessHost::IconBytes(WindowImplBase& window) const {
    return window.GetNativeWindow() ? Native(window).iconBytes_ : 0;
}

std::unique_ptr<INativeWindow> HeadlessHost::CreateNativeWindow(IWindowSink& sink,
                                                                const WindowParams& params) {
    return std::make_unique<Window>(*this, sink, params);
}

void HeadlessHost::Wake() {
    {
        std::lock_guard lock(wakeMutex_);
        // Set under the mutex, so it cannot slip in between a waiter's test of the flag and its
        // sleep.
        woken_ = true;
    }
    wakeCv_.notify_all();
}

// Virtual timers do not fire here. The second stop() test avoids a wait when the pumped work has
// ended the loop, and the 50 ms limit lets stop() be asked again without a Wake.
void HeadlessHost::RunLoop(const std::function<bool()>& stop) {
    while (!stop()) {
        Pump();
        if (stop()) {
            return;
        }
        std::unique_lock lock(wakeMutex_);
        wakeCv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return woken_; });
    }
}

int HeadlessHost::MessageBox(const MessageBoxRequest& request) {
    MessageBoxCall call{request.text, request.caption, request.flags, request.owner != nullptr,
                        request.buttons};
    boxes_.push_back(call);
    if (!answers_.empty()) {
        int answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    if (boxHandler_) {
        return boxHandler_(call);
    }
    switch (request.flags & MB_TYPEMASK) {
        case MB_OK:
            return IDOK;
        case MB_YESNO:
            return IDNO;
        case MB_ABORTRETRYIGNORE:
            return IDABORT;
        default:
            return IDCANCEL;
    }
}

std::optional<std::wstring> HeadlessHost::BrowseForFolder(INativeWindow*, std::wstring_view title) {
    // The title is recorded even when no answer is scripted; that case counts as Cancel.
    folderTitles_.emplace_back(title);
    if (folders_.empty()) {
        return std::nullopt;
    }
    auto answer = folders_.front();
    folders_.pop_front();
    return answer;
}

std::uintptr_t HeadlessHost::StartTimer(unsigned elapseMs, std::function<void()> fire) {
    // Handles start at 1 and count up, so 0 is not handed out and a stopped timer's handle is not
    // given to a later one. A 1500 ms timer started at 500 is first due at 2000.
    std::uintptr_t handle = nextTimer_++;
    timers_[handle] = Timer{elapseMs, now_ + std::chrono::milliseconds(elapseMs), std::move(fire)};
    return handle;
}

void HeadlessHost::StopTimer(std::uintptr_t handle) {
    // An unknown or already stopped handle is ignored.
    timers_.erase(handle);
}

}  // namespace ui::headless

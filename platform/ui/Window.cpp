#include "platform/ui/Window.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/os/Utf8.h"
#include "platform/ui/MessageBoxLabels.h"
#include "platform/ui/Parse.h"
#include "platform/ui/Skin.h"

namespace ui {
namespace {

// Runs fn for window on the user-interface thread; inline when already there.
template <class F>
auto OnUiFor(const WindowImplBase* window, F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto* w = const_cast<WindowImplBase*>(window);
    if (IsUiThread()) {
        return fn();
    }
    if constexpr (std::is_void_v<R>) {
        dispatch::InvokeFor(w, [&] { fn(); });
    } else {
        R result{};
        // fn and result are captured by reference, so InvokeFor has to finish fn before it
        // returns. If fn is not run, the caller gets a value-initialised R, such as false or an
        // empty Rect.
        dispatch::InvokeFor(w, [&] { result = fn(); });
        return result;
    }
}

}  // namespace

// Searches this map first, then its base maps, and stops at the first match, so a derived entry
// hides a base one and a specific entry has to stand before a general one. True means a handler
// ran.
bool NotifyMap::Dispatch(WindowImplBase& window, NotifyMsg& msg) const {
    for (const NotifyMap* map = this; map; map = map->base_) {
        for (const Entry& e : map->entries_) {
            if (e.type != msg.type) {
                continue;
            }
            // An entry without a control name accepts any sender, even none; a named entry needs a
            // sender with exactly that name.
            if (!e.control.empty() && (!msg.sender || msg.sender->GetName() != e.control)) {
                continue;
            }
            e.handler(window, msg);
            return true;
        }
    }
    return false;
}

WindowImplBase::WindowImplBase() {
    m_pm.SetOwnerWindow(this);
}

// Repeats the cleanup of DestroyWindow for a window that was never destroyed, but sends no
// WM_DESTROY: the derived part is gone by now, so its overrides could not run.
WindowImplBase::~WindowImplBase() {
    if (IsUiThread()) {
        for (auto& [id, handle] : timers_) {
            if (IHost* host = GetHost()) {
                host->StopTimer(handle);
            }
        }
    }
    timers_.clear();
    dispatch::RemoveWindow(this);
    m_pm.RemoveNotifier(this);
    m_pm.SetNativeWindow(nullptr);
    native_.reset();
}

const NotifyMap* WindowImplBase::ToolkitMessageMap() {
    static const NotifyMap map(nullptr, {NotifyMap::On(L"click", &WindowImplBase::OnClick)});
    return &map;
}

const NotifyMap* WindowImplBase::GetMessageMap() const {
    return ToolkitMessageMap();
}

void WindowImplBase::Notify(NotifyMsg& msg) {
    if (const NotifyMap* map = GetMessageMap()) {
        map->Dispatch(*this, msg);
    }
}

void WindowImplBase::OnClick(NotifyMsg& msg) {
    if (!msg.sender) {
        return;
    }
    std::wstring name = msg.sender->GetName();
    if (name == L"closebtn") {
        PostMessage(WM_CLOSE, 1);
    } else if (name == L"minbtn") {
        SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    } else if (name == L"maxbtn") {
        SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE);
    } else if (name == L"restorebtn") {
        SendMessage(WM_SYSCOMMAND, SC_RESTORE);
    }
}

// Clearing handled passes the message on to HandleCustomMessage and then DefWindowProc. An
// override that leaves it true ends the processing with its own result; for WM_CLOSE that keeps
// the window open.
LRESULT WindowImplBase::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}

LRESULT WindowImplBase::OnDestroy(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}

LRESULT WindowImplBase::OnSysCommand(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}

LRESULT WindowImplBase::OnKeyDown(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}

LRESULT WindowImplBase::HandleCustomMessage(UINT, WPARAM, LPARAM, bool& handled) {
    handled = false;
    return 0;
}

bool WindowImplBase::ResponseDefaultKeyEvent(WPARAM vk) {
    if (vk == VK_ESCAPE) {
        PostMessage(WM_CLOSE, 1);
        return true;
    }
    return false;
}

// Ends the process after telling the user, so the return that follows it in Create counts only for
// an override that comes back. The box has no owner because the native window does not exist yet.
void WindowImplBase::OnSkinLoadFailed(const std::string& reason) {
    ui::MessageBox(nullptr, utf8::Decode("The window's skin could not be loaded: " + reason),
                   L"Error", MB_OK | MB_ICONERROR);
    std::exit(1);
}

// Offers a message to up to three places in turn: its own handler, HandleCustomMessage,
// DefWindowProc. WM_TIMER, for example, has no case here and goes straight to the second.
LRESULT WindowImplBase::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    bool handled = true;
    LRESULT result = 0;
    switch (msg) {
        case WM_CLOSE:
            result = OnClose(msg, wParam, lParam, handled);
            break;
        case WM_DESTROY:
            result = OnDestroy(msg, wParam, lParam, handled);
            break;
        case WM_SYSCOMMAND:
            result = OnSysCommand(msg, wParam, lParam, handled);
            break;
        case WM_KEYDOWN:
            result = OnKeyDown(msg, wParam, lParam, handled);
            break;
        default:
            handled = false;
    }
    if (handled) {
        return result;
    }
    // Reset to true so that HandleCustomMessage follows the same rule as the handlers above: only
    // clearing it declines the message.
    handled = true;
    result = HandleCustomMessage(msg, wParam, lParam, handled);
    if (handled) {
        return result;
    }
    return DefWindowProc(msg, wParam, lParam);
}

LRESULT WindowImplBase::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_CLOSE:
            DestroyWindow();
            return 0;
        case WM_SYSCOMMAND:
            if (!native_) {
                return 0;
            }
            // Windows reserves the low four bits of the command, so 0xF063 still counts as
            // SC_CLOSE (0xF060).
            switch (wParam & 0xFFF0) {
                case SC_MINIMIZE:
                    native_->Minimize();
                    break;
                case SC_RESTORE:
                    native_->Restore();
                    break;
                case SC_CLOSE:
                    // Goes through HandleMessage rather than DestroyWindow, so that OnClose can
                    // still refuse.
                    return HandleMessage(WM_CLOSE, 0, 0);
                default:
                    break;
            }
            return 0;
        case WM_KEYDOWN:
            if (wParam == VK_ESCAPE || wParam == VK_RETURN) {
                if (ResponseDefaultKeyEvent(wParam)) {
                    return 0;
                }
            }
            m_pm.KeyDown(wParam);
            return 0;
        case WM_CHAR:
            m_pm.Char(static_cast<char32_t>(wParam));
            return 0;
        default:
            (void)lParam;
            return 0;
    }
}

// Picks the archive by resource type, builds the control tree from it and hands the root to the
// paint manager. error must not be null, as the failure branches write to it.
bool WindowImplBase::LoadSkin(std::string* error) {
    std::wstring folder = PaintManager::GetResourcePath() + GetSkinFolder();
    std::shared_ptr<SkinArchive> archive;
    switch (GetResourceType()) {
        case UILIB_ZIPRESOURCE: {
            auto bytes = PaintManager::LoadResource("ZIPRES", GetResourceID());
            if (!bytes) {
                *error = "resource ZIPRES " + std::to_string(GetResourceID()) + " is missing";
                return false;
            }
            archive = SkinArchive::FromZipMemory(*bytes);
            break;
        }
        case UILIB_ZIP: {
            std::ifstream in(pathconv::ToNative(folder + GetZIPFileName()), std::ios::binary);
            std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>()};
            archive = SkinArchive::FromZipMemory(bytes);
            break;
        }
        default:
            archive = SkinArchive::FromFolder(folder);
            break;
    }
    if (!archive) {
        *error = "the skin archive cannot be read";
        return false;
    }
    m_pm.SetArchive(archive);
    auto root = BuildSkin(m_pm, archive, parse::Narrow(GetSkinFile()), error);
    if (!root) {
        return false;
    }
    m_pm.AttachRoot(std::move(root));
    return true;
}

bool WindowImplBase::Create(HWND parent, std::wstring_view title, std::uint32_t, std::uint32_t) {
    return OnUiFor(this, [&] {
        IHost* host = GetHost();
        // DestroyWindow leaves created_ set, so an object whose Create succeeded cannot be created
        // again, even after it is destroyed.
        if (created_ || !host) {
            return false;
        }
        parent_ = parent;
        title_ = title;
        std::string error;
        if (!LoadSkin(&error)) {
            OnSkinLoadFailed(error);
            return false;
        }
        // Initial and minimum size come from the skin's root, hence the skin is loaded before the
        // native window is made.
        WindowParams params{title_, m_pm.GetInitSize(), m_pm.GetMinInfo()};
        native_ = host->CreateNativeWindow(*this, params);
        if (!native_) {
            return false;
        }
        m_pm.SetNativeWindow(native_.get());
        m_pm.SetClientSize(m_pm.GetInitSize());
        // Set before InitWindow, because SetTimer refuses to work until created_ is true;
        // registering the window and the notifier first lets InitWindow use them as well.
        created_ = true;
        dispatch::AddWindow(this);
        m_pm.AddNotifier(this);
        InitWindow();
        return true;
    });
}

void WindowImplBase::CenterWindow() {
    OnUiFor(this, [&] {
        if (!native_) {
            return;
        }
        Rect self = native_->GetScreenRect();
        Rect work = native_->GetWorkArea();
        Rect around = work;
        // parent_ is a plain pointer that may outlive its window, so IsWindow has to come before
        // any use of it. A missing or minimised parent means centring in the work area.
        if (parent_ && IsWindow(parent_) && parent_->native_ && !parent_->native_->IsMinimized()) {
            around = parent_->native_->GetScreenRect();
        }
        Point c = around.Center();
        int x = c.x - self.Width() / 2;
        int y = c.y - self.Height() / 2;
        // Keeps the window inside the work area. With a work area from 0 to 1920, a width of 800
        // and a centre at 1700, x goes from 1300 to 1120. For a window wider than the area the
        // outer max wins and it starts at the area's left edge.
        x = std::max(work.left, std::min(x, work.right - self.Width()));
        y = std::max(work.top, std::min(y, work.bottom - self.Height()));
        native_->MoveTo({x, y});
    });
}

// Runs only on the user-interface thread and is not carried over to it. -1 means it could not
// start; otherwise the result is the quit code, or 0 when the window was destroyed without a quit.
int WindowImplBase::ShowModal() {
    if (!IsUiThread()) {
        return -1;
    }
    IHost* host = GetHost();
    if (!host || !native_ || destroyed_) {
        return -1;
    }
    ShowWindow(SW_SHOWNORMAL);
    int code = 0;
    bool quit = false;
    host->RunLoop([&] {
        // Remembered in quit because code alone cannot tell a quit with 0 from none.
        if (dispatch::TakeQuit(&code)) {
            quit = true;
        }
        return destroyed_ || quit;
    });
    // The quit that OnDestroy posts ends this loop only.
    int later = 0;
    // Picks up a quit that arrived after the loop's last check, so that it cannot end an outer
    // loop; its code replaces the earlier one.
    if (dispatch::TakeQuit(&later)) {
        code = later;
    }
    return code;
}

void WindowImplBase::ShowWindow(bool show, bool) {
    OnUiFor(this, [&] {
        if (native_) {
            native_->Show(show);
        }
    });
}

void WindowImplBase::ShowWindow(int command) {
    OnUiFor(this, [&] {
        if (!native_) {
            return;
        }
        switch (command) {
            case SW_HIDE:
                native_->Show(false);
                break;
            case SW_MINIMIZE:
            case SW_SHOWMINIMIZED:
                native_->Show(true);
                native_->Minimize();
                break;
            case SW_RESTORE:
            case SW_SHOWNORMAL:
                native_->Show(true);
                native_->Restore();
                break;
            default:
                native_->Show(true);
                break;
        }
    });
}

void WindowImplBase::Close(WPARAM wParam) {
    PostMessage(WM_CLOSE, wParam);
}

void WindowImplBase::DestroyWindow() {
    OnUiFor(this, [&] {
        if (destroyed_ || !created_) {
            return;
        }
        // Set first so that a second call from within a WM_DESTROY handler returns at once and
        // SetTimer refuses new timers.
        destroyed_ = true;
        // Sent while the native window, the timers and the registration still exist, so handlers
        // can use them.
        HandleMessage(WM_DESTROY, 0, 0);
        if (IHost* host = GetHost()) {
            for (auto& [id, handle] : timers_) {
                host->StopTimer(handle);
            }
        }
        timers_.clear();
        dispatch::RemoveWindow(this);
        m_pm.RemoveNotifier(this);
        if (native_) {
            native_->Show(false);
        }
        m_pm.SetNativeWindow(nullptr);
        native_.reset();
    });
}

void WindowImplBase::ResizeClient(int cx, int cy) {
    OnUiFor(this, [&] {
        Size size{std::max(0, cx), std::max(0, cy)};
        m_pm.SetClientSize(size);
        if (native_) {
            native_->ResizeClient(size);
        }
    });
}

Size WindowImplBase::GetClientSize() const {
    return OnUiFor(this, [&] { return m_pm.GetClientSize(); });
}

Rect WindowImplBase::GetWindowRect() const {
    return OnUiFor(this, [&] { return native_ ? native_->GetScreenRect() : Rect{}; });
}

bool WindowImplBase::IsWindowVisible() const {
    return OnUiFor(this, [&] { return native_ && native_->IsShown(); });
}

bool WindowImplBase::IsIconic() const {
    return OnUiFor(this, [&] { return native_ && native_->IsMinimized(); });
}

void WindowImplBase::SetForegroundWindow() {
    OnUiFor(this, [&] {
        if (native_) {
            native_->BringToFront();
        }
    });
}

void WindowImplBase::SetWindowText(std::wstring_view title) {
    OnUiFor(this, [&] {
        title_ = title;
        if (native_) {
            native_->SetTitle(title_);
        }
    });
}

std::wstring WindowImplBase::GetWindowText() const {
    return OnUiFor(this, [&] { return title_; });
}

void WindowImplBase::SetIcon(std::uint32_t resourceId) {
    OnUiFor(this, [&] {
        auto bytes = PaintManager::LoadResource("ICON", resourceId);
        if (bytes && native_) {
            native_->SetIcon(*bytes);
        }
    });
}

// Ticks arrive as WM_TIMER with the id in wParam. Setting an id again replaces its timer, and 0
// milliseconds becomes 1. False before Create and after DestroyWindow.
bool WindowImplBase::SetTimer(UINT_PTR id, unsigned elapseMs) {
    return OnUiFor(this, [&] {
        IHost* host = GetHost();
        if (!host || destroyed_ || !created_) {
            return false;
        }
        auto it = timers_.find(id);
        if (it != timers_.end()) {
            host->StopTimer(it->second);
            timers_.erase(it);
        }
        // A tick that was already on its way when the timer was killed does nothing.
        std::uintptr_t handle = host->StartTimer(std::max(1u, elapseMs), [this, id] {
            if (timers_.count(id)) {
                HandleMessage(WM_TIMER, id, 0);
            }
        });
        timers_[id] = handle;
        return true;
    });
}

bool WindowImplBase::KillTimer(UINT_PTR id) {
    return OnUiFor(this, [&] {
        auto it = timers_.find(id);
        if (it == timers_.end()) {
            return false;
        }
        if (IHost* host = GetHost()) {
            host->StopTimer(it->second);
        }
        timers_.erase(it);
        return true;
    });
}

bool WindowImplBase::PostMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // The ui:: is needed: inside the class the member hides the free function of the same name.
    return ui::PostMessage(this, msg, wParam, lParam);
}

LRESULT WindowImplBase::SendMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    return ui::SendMessage(this, msg, wParam, lParam);
}

// --- IWindowSink ---

void WindowImplBase::OnPaint(cairo_t* cr, const Rect& dirty) {
    m_pm.Paint(cr, dirty);
}

void WindowImplBase::OnMouseMove(Point pt) {
    m_pm.MouseMove(pt);
}

void WindowImplBase::OnMouseLeave() {
    m_pm.MouseLeave();
}

void WindowImplBase::OnButtonDown(Point pt) {
    // The native window is tested after ButtonDown, since handling the press may have destroyed
    // it. A true result starts the drag that moves the window.
    if (m_pm.ButtonDown(pt) && native_) {
        native_->BeginMoveDrag(pt);
    }
}

void WindowImplBase::OnButtonUp(Point pt) {
    m_pm.ButtonUp(pt);
}

void WindowImplBase::OnKeyDown(WPARAM vk, bool alt) {
    if (alt && vk == VK_F4) {
        HandleMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
        return;
    }
    HandleMessage(WM_KEYDOWN, vk, 0);
}

void WindowImplBase::OnChar(char32_t ch) {
    HandleMessage(WM_CHAR, ch, 0);
}

void WindowImplBase::OnCloseRequest() {
    HandleMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

void WindowImplBase::OnActivate(bool) {}

// --- free functions ---

bool IsWindow(HWND window) {
    // Asks the register that Create adds to and DestroyWindow removes from; the functions below
    // call this before using a handle.
    return dispatch::IsLive(window);
}

bool IsWindowVisible(HWND window) {
    return IsWindow(window) && window->IsWindowVisible();
}

bool ShowWindow(HWND window, int command) {
    if (!IsWindow(window)) {
        return false;
    }
    window->ShowWindow(command);
    return true;
}

bool SetForegroundWindow(HWND window) {
    if (!IsWindow(window)) {
        return false;
    }
    window->SetForegroundWindow();
    return true;
}

// Compares whole titles with case and returns the first match, or null. GetWindowText runs
// directly here, as the search is already on the user-interface thread.
HWND FindWindow(std::wstring_view title) {
    HWND found = nullptr;
    InvokeOnUi([&] {
        for (WindowImplBase* w : dispatch::LiveWindows()) {
            if (w->GetWindowText() == title) {
                found = w;
                return;
            }
        }
    });
    return found;
}

int MessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, unsigned flags) {
    int answer = IDCANCEL;
    InvokeOnUi([&] {
        IHost* host = GetHost();
        if (!host) {
            return;
        }
        MessageBoxRequest request;
        request.owner = IsWindow(owner) ? owner->GetNativeWindow() : nullptr;
        request.text = text;
        request.caption = caption;
        request.flags = flags;
        request.buttons = MessageBoxButtons(flags, GetMessageBoxLanguage());
        answer = host->MessageBox(request);
    });
    return answer;
}

std::optional<std::wstring> BrowseForFolder(HWND owner, std::wstring_view title) {
    // Stays empty when there is no host to ask.
    std::optional<std::wstring> result;
    InvokeOnUi([&] {
        if (IHost* host = GetHost()) {
            result =
                host->BrowseForFolder(IsWindow(owner) ? owner->GetNativeWindow() : nullptr, title);
        }
    });
    return result;
}

}  // namespace ui

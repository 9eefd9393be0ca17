// The window base that a program's skinned window derives from: creation from a skin,
// the message handling with its overridable handlers, notify dispatch through a message
// map, window timers, posted and sent messages, the modal loop, message boxes and the
// folder picker.
//
// Every public operation may be called from any thread; off the user-interface thread it
// runs there while the caller waits (PostMessage only queues).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/Control.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Dispatcher.h"
#include "platform/ui/Host.h"
#include "platform/ui/Layouts.h"
#include "platform/ui/PaintManager.h"
#include "platform/ui/Types.h"

namespace ui {

class WindowImplBase;
using HWND = WindowImplBase*;

// Notify dispatch by event type (and optionally by control name). A map names the map of
// its base class, which is searched when none of its own entries matched.
class NotifyMap {
public:
    using Handler = std::function<void(WindowImplBase&, NotifyMsg&)>;
    struct Entry {
        std::wstring type;
        std::wstring control;  // empty: any control
        Handler handler;
    };

    NotifyMap(const NotifyMap* base, std::vector<Entry> entries)
        : base_(base), entries_(std::move(entries)) {}

    // An entry that calls a member function of T (virtual functions dispatch as usual).
    template <class T>
    static Entry On(std::wstring type, void (T::*fn)(NotifyMsg&), std::wstring control = {}) {
        return {std::move(type), std::move(control),
                [fn](WindowImplBase& w, NotifyMsg& msg) { (static_cast<T&>(w).*fn)(msg); }};
    }

    // Runs the first matching entry of this map or, failing that, of its bases. False
    // when none matched.
    bool Dispatch(WindowImplBase& window, NotifyMsg& msg) const;

private:
    const NotifyMap* base_;
    std::vector<Entry> entries_;
};

class WindowImplBase : public INotifyUI, private IWindowSink {
public:
    WindowImplBase();
    ~WindowImplBase() override;
    WindowImplBase(const WindowImplBase&) = delete;
    WindowImplBase& operator=(const WindowImplBase&) = delete;

    // --- what a derived window overrides ---
    [[nodiscard]] virtual std::wstring GetWindowClassName() const = 0;
    // After the tree is attached and the window registered as notify receiver.
    virtual void InitWindow() {}
    // The toolkit's own click handling: "closebtn" posts WM_CLOSE with wParam 1,
    // "minbtn" sends SC_MINIMIZE, "maxbtn" SC_MAXIMIZE, "restorebtn" SC_RESTORE.
    virtual void OnClick(NotifyMsg& msg);
    [[nodiscard]] virtual std::wstring GetSkinFolder() { return {}; }
    [[nodiscard]] virtual std::wstring GetSkinFile() = 0;
    [[nodiscard]] virtual std::wstring GetZIPFileName() const { return {}; }
    [[nodiscard]] virtual ResourceType GetResourceType() const { return UILIB_FILE; }
    // The id of resource "ZIPRES" for UILIB_ZIPRESOURCE.
    [[nodiscard]] virtual std::uint32_t GetResourceID() const { return 0; }
    // Message handlers. handled comes in set; the defaults clear it, which passes the
    // message on to the default handling (WM_CLOSE destroys the window).
    virtual LRESULT OnClose(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    virtual LRESULT OnDestroy(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    virtual LRESULT OnSysCommand(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    virtual LRESULT OnKeyDown(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    // Every message the handlers above leave; the default clears handled.
    virtual LRESULT HandleCustomMessage(UINT msg, WPARAM wParam, LPARAM lParam, bool& handled);
    // Escape posts WM_CLOSE with wParam 1. True when the key was taken.
    virtual bool ResponseDefaultKeyEvent(WPARAM vk);
    // The toolkit's own notify handling: dispatch through GetMessageMap().
    void Notify(NotifyMsg& msg) override;
    [[nodiscard]] virtual const NotifyMap* GetMessageMap() const;
    // The base window's own map ("click" to OnClick), the base of a derived map.
    [[nodiscard]] static const NotifyMap* ToolkitMessageMap();
    // The skin could not be built: by default a message box and exit code 1.
    virtual void OnSkinLoadFailed(const std::string& reason);

    // The message procedure: handlers first, then HandleCustomMessage, then the default.
    virtual LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam);

    // --- what the base offers ---
    // Builds the skin, makes the native window (hidden), calls InitWindow. The style
    // words are accepted for the program's sake; the skin decides the look. False when
    // the window could not be made (after OnSkinLoadFailed returned).
    bool Create(HWND parent, std::wstring_view title, std::uint32_t style = 0,
                std::uint32_t exStyle = 0);
    // Centres on the owner when it has one that is not minimised, else on the work area
    // of the monitor, kept inside that work area.
    void CenterWindow();
    // Shows the window (SW_SHOWNORMAL) and runs the loop while the window exists.
    int ShowModal();
    void ShowWindow(bool show = true, bool takeFocus = true);
    void ShowWindow(int command);
    // Posts WM_CLOSE with wParam.
    void Close(WPARAM wParam = 0);
    // Destroys the window now: WM_DESTROY, then the native window goes.
    void DestroyWindow();
    // New client size, keeping the window's position.
    void ResizeClient(int cx, int cy);
    [[nodiscard]] Size GetClientSize() const;
    [[nodiscard]] Rect GetWindowRect() const;
    [[nodiscard]] bool IsWindowVisible() const;
    [[nodiscard]] bool IsIconic() const;
    void SetForegroundWindow();
    void SetWindowText(std::wstring_view title);
    [[nodiscard]] std::wstring GetWindowText() const;
    // Window icon from resource "ICON" id (PNG bytes) of the module.
    void SetIcon(std::uint32_t resourceId);

    bool SetTimer(UINT_PTR id, unsigned elapseMs);
    bool KillTimer(UINT_PTR id);

    bool PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
    LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

    [[nodiscard]] HWND GetHWND() { return this; }
    [[nodiscard]] PaintManager& GetPaintManager() { return m_pm; }
    // FindControl through the paint manager, cast to T (null when absent or another kind).
    template <class T = Control>
    [[nodiscard]] T* FindControl(std::wstring_view name) const {
        return dynamic_cast<T*>(m_pm.FindControl(name));
    }

    [[nodiscard]] INativeWindow* GetNativeWindow() const { return native_.get(); }

protected:
    PaintManager m_pm;

private:
    friend LRESULT SendMessage(WindowImplBase*, UINT, WPARAM, LPARAM);
    LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    bool LoadSkin(std::string* error);

    // IWindowSink
    void OnPaint(cairo_t* cr, const Rect& dirty) override;
    void OnMouseMove(Point pt) override;
    void OnMouseLeave() override;
    void OnButtonDown(Point pt) override;
    void OnButtonUp(Point pt) override;
    void OnKeyDown(WPARAM vk, bool alt) override;
    void OnChar(char32_t ch) override;
    void OnCloseRequest() override;
    void OnActivate(bool active) override;

    std::unique_ptr<INativeWindow> native_;
    WindowImplBase* parent_ = nullptr;
    std::wstring title_;
    std::map<UINT_PTR, std::uintptr_t> timers_;
    bool created_ = false;
    bool destroyed_ = false;
};

// The Windows-shaped free functions, for code that reads one to one with them.
[[nodiscard]] bool IsWindow(HWND window);
[[nodiscard]] bool IsWindowVisible(HWND window);
bool ShowWindow(HWND window, int command);
bool SetForegroundWindow(HWND window);
// The first live window with this title, or null.
[[nodiscard]] HWND FindWindow(std::wstring_view title);

// A modal message box on the user-interface thread (a worker waits for the answer):
// buttons, icon and right-to-left layout from flags (Types.h), answer IDOK ... IDNO. The
// buttons speak the message-box language (MessageBoxLabels.h).
// While it is open, posted and sent messages of the windows keep being handled.
int MessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, unsigned flags);

// The folder chooser: nothing when cancelled; "" when the choice has no file-system path.
[[nodiscard]] std::optional<std::wstring> BrowseForFolder(HWND owner, std::wstring_view title);

}  // namespace ui

// The control tree of one window: lookup by name, fonts and default attributes of the
// skin, images, layout and painting, mouse and keyboard routing, and notify delivery.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/Control.h"
#include "platform/ui/Types.h"

namespace ui {

class SkinArchive;
class INativeWindow;
class WindowImplBase;

// One notify event: its type ("click", "selectchanged", "textchanged", "setfocus",
// "killfocus", "return", "tabselect", "windowinit") and the control that sent it.
struct NotifyMsg {
    std::wstring type;
    Control* sender = nullptr;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(NotifyMsg& msg) = 0;
};

struct FontSpec {
    std::string family = "DejaVu Sans";
    int pixelSize = 12;
    bool bold = false;
    bool italic = false;
    bool underline = false;
};

class PaintManager {
public:
    PaintManager();
    ~PaintManager();
    PaintManager(const PaintManager&) = delete;
    PaintManager& operator=(const PaintManager&) = delete;

    // Where module resources are looked up: the program's own (the default) or, for
    // tests, any function of (type, id).
    using ResourceLoader =
        std::function<std::optional<std::vector<std::uint8_t>>(std::string_view, std::uint32_t)>;
    static void SetInstance(const void* moduleInstance);
    static void SetResourcePath(std::wstring_view path);
    [[nodiscard]] static std::wstring GetResourcePath();
    static void SetResourceLoader(ResourceLoader loader);
    [[nodiscard]] static std::optional<std::vector<std::uint8_t>> LoadResource(
        std::string_view type, std::uint32_t id);

    // --- tree (any thread for FindControl; the result follows the rules of Control.h) ---
    [[nodiscard]] Control* FindControl(std::wstring_view name) const;
    [[nodiscard]] Control* FindControl(Point pt) const;
    template <class T>
    [[nodiscard]] T* Find(std::wstring_view name) const {
        return dynamic_cast<T*>(FindControl(name));
    }
    [[nodiscard]] Control* GetRoot() const { return root_.get(); }
    void AttachRoot(std::unique_ptr<Control> root);
    void DetachRoot();

    void AddNotifier(INotifyUI* notifier);
    void RemoveNotifier(INotifyUI* notifier);
    void SendNotify(Control* sender, std::wstring_view type, WPARAM wParam = 0, LPARAM lParam = 0);

    // --- the skin ---
    void SetArchive(std::shared_ptr<SkinArchive> archive);
    [[nodiscard]] const std::shared_ptr<SkinArchive>& GetArchive() const { return archive_; }
    void AddFont(int id, const FontSpec& font, bool isDefault);
    [[nodiscard]] const FontSpec& GetFont(int id) const;
    void AddDefaultAttribute(std::wstring_view className, std::wstring_view name,
                             std::wstring_view value);
    // Applies the defaults of className to control (before its own attributes).
    void ApplyDefaults(Control& control, std::wstring_view className) const;
    // A decoded image (skin path or absolute file), null when unreadable.
    [[nodiscard]] cairo_surface_t* GetImage(const std::wstring& path);
    void DropImage(const std::wstring& path);

    void SetInitSize(Size size) { initSize_ = size; }
    [[nodiscard]] Size GetInitSize() const { return initSize_; }
    void SetMinInfo(Size size) { minInfo_ = size; }
    [[nodiscard]] Size GetMinInfo() const { return minInfo_; }
    void SetCaptionRect(Rect rc) { caption_ = rc; }
    [[nodiscard]] Rect GetCaptionRect() const { return caption_; }
    void SetWindowBkColor(Color color) { windowBkColor_ = color; }
    void SetWindowBkImage(std::wstring image) { windowBkImage_ = std::move(image); }

    // --- layout and painting (user-interface thread) ---
    void SetClientSize(Size size);
    [[nodiscard]] Size GetClientSize() const { return clientSize_; }
    void NeedUpdate();
    void Invalidate(const Rect& rc);
    void Invalidate();
    void Paint(cairo_t* cr, const Rect& dirty);
    // The whole client area into a new ARGB image.
    [[nodiscard]] cairo_surface_t* Render();
    // The texts that paints since the last call could not show whole: cut short with an
    // ellipsis, or reaching past what shows of their control. A control records its own.
    struct CutText {
        std::wstring control;
        std::wstring text;
    };
    void NoteCutText(CutText cut) { cutTexts_.push_back(std::move(cut)); }
    [[nodiscard]] std::vector<CutText> TakeCutTexts() { return std::exchange(cutTexts_, {}); }

    // --- input (user-interface thread) ---
    void SetFocus(Control* control);
    [[nodiscard]] Control* GetFocus() const { return focus_; }
    void MouseMove(Point pt);
    void MouseLeave();
    // True when the press started on the caption (the host then moves the window).
    bool ButtonDown(Point pt);
    void ButtonUp(Point pt);
    // True when the focused control took the key.
    bool KeyDown(WPARAM vk);
    void Char(char32_t ch);

    void SetNativeWindow(INativeWindow* window) { native_ = window; }
    [[nodiscard]] INativeWindow* GetNativeWindow() const { return native_; }
    void SetOwnerWindow(WindowImplBase* window) { owner_ = window; }
    [[nodiscard]] WindowImplBase* GetOwnerWindow() const { return owner_; }

    // A control of the tree is going away: forget it as hot, pushed or focused.
    void ReleaseControl(Control* control);

private:
    void DoLayout();
    void SetHot(Control* control);

    std::unique_ptr<Control> root_;
    std::vector<INotifyUI*> notifiers_;
    std::shared_ptr<SkinArchive> archive_;
    std::map<int, FontSpec> fonts_;
    FontSpec defaultFont_;
    std::map<std::wstring, std::vector<std::pair<std::wstring, std::wstring>>, std::less<>>
        defaults_;
    struct CachedImage;
    std::map<std::wstring, std::unique_ptr<CachedImage>, std::less<>> images_;
    Size initSize_{400, 300};
    Size minInfo_;
    Rect caption_;
    Color windowBkColor_ = 0;
    std::wstring windowBkImage_;
    Size clientSize_;
    bool needLayout_ = true;
    Control* focus_ = nullptr;
    Control* hot_ = nullptr;
    Control* pushed_ = nullptr;
    std::vector<CutText> cutTexts_;
    INativeWindow* native_ = nullptr;
    WindowImplBase* owner_ = nullptr;
};

}  // namespace ui

// The base of every control of the skin: identity, geometry, look, state and the
// custom attributes that the markup or the program attach to it.
//
// Thread rule: every public operation may be called from any thread. Off the
// user-interface thread it runs on that thread while the caller waits, so a control is
// only ever touched there.
#pragma once

#include <cairo.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/ui/Types.h"

namespace ui {

class PaintManager;
class Container;

// Image states painted by the controls that have them.
enum ControlState : unsigned {
    kStateNone = 0,
    kStateHot = 1u << 0,
    kStatePushed = 1u << 1,
    kStateFocused = 1u << 2,
    kStateDisabled = 1u << 3,
    kStateSelected = 1u << 4,
};

// An input event as the paint manager hands it to one control.
struct ControlEvent {
    enum Type {
        kMouseEnter,
        kMouseLeave,
        kMouseMove,
        kButtonDown,
        kButtonUp,
        kSetFocus,
        kKillFocus,
        kKeyDown,
        kChar,
    };
    Type type = kMouseMove;
    Point pt;         // client coordinates, for mouse events
    WPARAM key = 0;   // virtual key, for kKeyDown
    char32_t ch = 0;  // character, for kChar
};

class Control {
public:
    Control();
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The element name of the markup ("Button", "Option", ...).
    [[nodiscard]] virtual std::wstring_view GetClass() const { return L"Control"; }

    [[nodiscard]] std::wstring GetName() const;
    void SetName(std::wstring_view name);

    [[nodiscard]] virtual std::wstring GetText() const;
    virtual void SetText(std::wstring_view text);

    // Visible: the control's own flag and every ancestor's (a page of a tab layout that
    // is not selected hides its controls).
    [[nodiscard]] bool IsVisible() const;
    virtual void SetVisible(bool visible = true);
    [[nodiscard]] bool IsEnabled() const;
    virtual void SetEnabled(bool enabled = true);
    [[nodiscard]] bool IsFocused() const;
    void SetFocus();

    // Sets any markup attribute by name, as the skin would ("visible", "text",
    // "bkimage", "pos", ...). A name the control does not know becomes a custom attribute.
    virtual void SetAttribute(std::wstring_view name, std::wstring_view value);

    // Custom attributes such as "imageIndex": absent gives no value.
    [[nodiscard]] std::optional<std::wstring> GetCustomAttribute(std::wstring_view name) const;
    void AddCustomAttribute(std::wstring_view name, std::wstring_view value);
    void RemoveCustomAttribute(std::wstring_view name);

    // Background image: a path inside the skin ("img/x.png", "img\\x.png") or an absolute
    // file path; the image is read when set, so a file rewritten since shows anew.
    [[nodiscard]] std::wstring GetBkImage() const;
    void SetBkImage(std::wstring_view image);
    [[nodiscard]] Color GetBkColor() const;
    void SetBkColor(Color color);
    void SetBorderColor(Color color);
    void SetBorderSize(int size);

    // Geometry. A fixed size of 0 stretches; a floating control is placed by SetFixedXY
    // / "pos" inside its parent instead of in the layout's flow.
    [[nodiscard]] Rect GetPos() const;  // client coordinates after the last layout
    [[nodiscard]] int GetFixedWidth() const;
    [[nodiscard]] int GetFixedHeight() const;
    void SetFixedWidth(int cx);
    void SetFixedHeight(int cy);
    [[nodiscard]] Rect GetPadding() const;  // outer margins: left, top, right, bottom
    void SetPadding(Rect padding);
    [[nodiscard]] bool IsFloat() const;
    void SetFloat(bool isFloat = true);

    [[nodiscard]] Container* GetParent() const { return parent_; }
    [[nodiscard]] PaintManager* GetManager() const { return manager_; }

    // Asks for a new layout (size or visibility changed) or only a new paint.
    void NeedUpdate();
    void Invalidate();

    // --- used by the paint manager and the containers (user-interface thread only) ---
    virtual void SetManager(PaintManager* manager, Container* parent);
    virtual void SetPos(const Rect& rc);  // lays the control (and its children) out
    virtual Size EstimateSize(Size available) const;
    virtual void DoPaint(cairo_t* cr, const Rect& dirty);
    virtual void DoEvent(const ControlEvent& event);
    // The deepest visible control under pt (this, a child, or none).
    virtual Control* FindControlAt(Point pt);
    virtual Control* FindControlByName(std::wstring_view name);
    // Calls fn for this control and every control below it, in tree order.
    virtual void ForEach(const std::function<void(Control&)>& fn);
    [[nodiscard]] virtual bool WantsFocus() const { return false; }
    // A click by mouse or keyboard on an enabled control; sends "click" where it applies.
    virtual void Activate() {}
    [[nodiscard]] bool OwnVisible() const { return visible_; }
    [[nodiscard]] bool OwnEnabled() const { return enabled_; }
    [[nodiscard]] Rect FloatPos() const { return floatPos_; }
    [[nodiscard]] bool MouseEnabled() const { return mouseEnabled_; }
    [[nodiscard]] unsigned State() const { return state_; }
    void SetStateBit(unsigned bit, bool on);

protected:
    // Runs fn on the user-interface thread (inline when already there).
    template <class F>
    decltype(auto) OnUi(F&& fn) const;
    void InvokeOnUi(void (*thunk)(void*), void* arg) const;

    void PaintBackground(cairo_t* cr);
    void PaintImage(cairo_t* cr, const std::wstring& image, const Rect& rc);
    void PaintBorder(cairo_t* cr);
    void SendNotify(std::wstring_view type, WPARAM wParam = 0, LPARAM lParam = 0);

    PaintManager* manager_ = nullptr;
    Container* parent_ = nullptr;
    std::wstring name_;
    std::wstring text_;
    std::wstring bkImage_;
    Color bkColor_ = 0;
    Color borderColor_ = 0;
    int borderSize_ = 0;
    Rect pos_;
    Rect floatPos_;
    Rect padding_;
    Size fixed_;
    Size min_;
    Size max_{9999, 9999};
    bool visible_ = true;
    bool enabled_ = true;
    bool float_ = false;
    bool mouseEnabled_ = true;
    unsigned state_ = kStateNone;
    std::map<std::wstring, std::wstring, std::less<>> custom_;
};

// Cast by class, nullptr when the control is absent or of another kind.
template <class T>
[[nodiscard]] T* As(Control* control) {
    return dynamic_cast<T*>(control);
}

template <class F>
decltype(auto) Control::OnUi(F&& fn) const {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
        InvokeOnUi([](void* p) { (*static_cast<F*>(p))(); }, &fn);
    } else {
        std::optional<R> result;
        auto call = [&] { result.emplace(fn()); };
        InvokeOnUi([](void* p) { (*static_cast<decltype(call)*>(p))(); }, &call);
        return result ? std::move(*result) : R{};
    }
}

}  // namespace ui

/*
 * Holds the state that controls share, applies markup attributes to it and paints the plain
 * background, image and border. Public getters and setters pass a lambda through OnUi to
 * InvokeOnUi, which picks the thread; setters can call one another because a nested call runs
 * inline. Changes of geometry ask the manager for a layout through NeedUpdate, while changes of
 * look mark pos_ for repainting through Invalidate. The functions from SetManager down do not
 * switch threads, so they have to be called on the user-interface thread. Without a manager,
 * values are stored but nothing is laid out or repainted.
 */
#include "platform/ui/Control.h"

#include <algorithm>

#include "platform/ui/Dispatcher.h"
#include "platform/ui/Layouts.h"
#include "platform/ui/PaintManager.h"
#include "platform/ui/Parse.h"
#include "platform/ui/Skin.h"
#include "platform/ui/Window.h"

namespace ui {

Rect Rect::Intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
           std::min(bottom, o.bottom)};
    // Rectangles that do not meet give crossed edges: spans 0..10 and 20..30 yield left 20 and
    // right 10. Such a result is replaced by a default Rect, so callers do not see crossed
    // numbers.
    if (r.IsEmpty()) {
        return {};
    }
    return r;
}

Control::Control() = default;

// The manager is told before the object goes away, so manager_ must be null or still point to a
// live manager here.
Control::~Control() {
    if (manager_) {
        manager_->ReleaseControl(this);
    }
}

// OnUi passes an arg that points at a callable on the caller's stack, so the call has to finish
// before this returns. Without a manager or owner window the thunk runs on the calling thread,
// which lets a control be filled in before it is attached.
void Control::InvokeOnUi(void (*thunk)(void*), void* arg) const {
    WindowImplBase* window = manager_ ? manager_->GetOwnerWindow() : nullptr;
    if (!window || IsUiThread()) {
        thunk(arg);
        return;
    }
    dispatch::InvokeFor(window, [&] { thunk(arg); });
}

std::wstring Control::GetName() const {
    return OnUi([&] { return name_; });
}

void Control::SetName(std::wstring_view name) {
    OnUi([&] { name_ = name; });
}

std::wstring Control::GetText() const {
    return OnUi([&] { return text_; });
}

void Control::SetText(std::wstring_view text) {
    OnUi([&] {
        if (text_ == text) {
            return;
        }
        text_ = text;
        Invalidate();
    });
}

bool Control::IsVisible() const {
    return OnUi([&] {
        // Climbs towards the root and stops at the first hidden link. A parent is asked about its
        // direct child on the path, not about this control, so an unselected page hides everything
        // below it.
        const Control* c = this;
        while (c) {
            if (!c->visible_) {
                return false;
            }
            if (c->parent_ && !c->parent_->IsChildShown(c)) {
                return false;
            }
            c = c->parent_;
        }
        return true;
    });
}

void Control::SetVisible(bool visible) {
    OnUi([&] {
        if (visible_ == visible) {
            return;
        }
        visible_ = visible;
        // visible_ is already false at this point, so the manager lets go of a control that
        // reports itself hidden.
        if (!visible && manager_) {
            manager_->ReleaseControl(this);
        }
        NeedUpdate();
    });
}

bool Control::IsEnabled() const {
    return OnUi([&] {
        for (const Control* c = this; c; c = c->parent_) {
            if (!c->enabled_) {
                return false;
            }
        }
        return true;
    });
}

void Control::SetEnabled(bool enabled) {
    OnUi([&] {
        if (enabled_ == enabled) {
            return;
        }
        enabled_ = enabled;
        SetStateBit(kStateDisabled, !enabled);
        if (!enabled) {
            // Dropping the pushed bit also cancels a press in progress: Button::DoEvent then finds
            // it clear at button-up and sends no click. The focused and selected bits stay as they
            // are.
            state_ &= ~(kStateHot | kStatePushed);
        }
        Invalidate();
    });
}

bool Control::IsFocused() const {
    return OnUi([&] { return manager_ && manager_->GetFocus() == this; });
}

void Control::SetFocus() {
    OnUi([&] {
        if (manager_) {
            manager_->SetFocus(this);
        }
    });
}

// Derived classes try their own names first and pass the rest down to here. The setters called
// below may be virtual, so "text" on an Edit runs Edit::SetText and moves its caret too.
void Control::SetAttribute(std::wstring_view name, std::wstring_view value) {
    OnUi([&] {
        if (name == L"name") {
            name_ = value;
        } else if (name == L"text") {
            SetText(value);
        } else if (name == L"visible") {
            SetVisible(ParseBool(value));
        } else if (name == L"enabled") {
            SetEnabled(ParseBool(value));
        } else if (name == L"mouse") {
            mouseEnabled_ = ParseBool(value);
        } else if (name == L"float") {
            float_ = ParseBool(value);
            NeedUpdate();
        } else if (name == L"pos") {
            // The rectangle gives both the floating position and the fixed size: left 10, top 20,
            // right 110, bottom 50 sets 100 by 30. A width or height that is not positive leaves
            // the earlier fixed size alone.
            Rect rc = parse::RectOf(value);
            floatPos_ = rc;
            if (rc.Width() > 0) {
                fixed_.cx = rc.Width();
            }
            if (rc.Height() > 0) {
                fixed_.cy = rc.Height();
            }
            NeedUpdate();
        } else if (name == L"width") {
            SetFixedWidth(parse::Int(value));
        } else if (name == L"height") {
            SetFixedHeight(parse::Int(value));
        } else if (name == L"minwidth") {
            // The four size limits are only stored; unlike width and height they do not ask for a
            // new layout.
            min_.cx = parse::Int(value);
        } else if (name == L"minheight") {
            min_.cy = parse::Int(value);
        } else if (name == L"maxwidth") {
            max_.cx = parse::Int(value);
        } else if (name == L"maxheight") {
            max_.cy = parse::Int(value);
        } else if (name == L"padding") {
            SetPadding(parse::RectOf(value));
        } else if (name == L"bkcolor") {
            // A colour that cannot be parsed leaves the current one in place.
            if (auto c = ParseColor(value)) {
                SetBkColor(*c);
            }
        } else if (name == L"bordercolor") {
            if (auto c = ParseColor(value)) {
                SetBorderColor(*c);
            }
        } else if (name == L"bordersize") {
            SetBorderSize(parse::Int(value));
        } else if (name == L"bkimage") {
            SetBkImage(value);
        } else {
            AddCustomAttribute(name, value);
        }
    });
}

std::optional<std::wstring> Control::GetCustomAttribute(std::wstring_view name) const {
    return OnUi([&]() -> std::optional<std::wstring> {
        auto it = custom_.find(name);
        if (it == custom_.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

void Control::AddCustomAttribute(std::wstring_view name, std::wstring_view value) {
    // A name that is already present gets the new value, so the last call wins.
    OnUi([&] { custom_[std::wstring(name)] = std::wstring(value); });
}

void Control::RemoveCustomAttribute(std::wstring_view name) {
    OnUi([&] {
        auto it = custom_.find(name);
        if (it != custom_.end()) {
            custom_.erase(it);
        }
    });
}

std::wstring Control::GetBkImage() const {
    return OnUi([&] { return bkImage_; });
}

void Control::SetBkImage(std::wstring_view image) {
    OnUi([&] {
        bkImage_ = image;
        // Read the file anew: a banner file may have been rewritten under the same name.
        if (manager_) {
            // The image string can also carry source and target areas, so the file part is split
            // off first; PaintImage asks the manager for images by that same part.
            manager_->DropImage(parse::Image(bkImage_).file);
        }
        Invalidate();
    });
}

Color Control::GetBkColor() const {
    return OnUi([&] { return bkColor_; });
}

void Control::SetBkColor(Color color) {
    OnUi([&] {
        bkColor_ = color;
        Invalidate();
    });
}

void Control::SetBorderColor(Color color) {
    OnUi([&] {
        borderColor_ = color;
        Invalidate();
    });
}

void Control::SetBorderSize(int size) {
    OnUi([&] {
        // Negative sizes become 0, which PaintBorder takes as no border.
        borderSize_ = std::max(0, size);
        Invalidate();
    });
}

Rect Control::GetPos() const {
    return OnUi([&] { return pos_; });
}

int Control::GetFixedWidth() const {
    return OnUi([&] { return fixed_.cx; });
}

int Control::GetFixedHeight() const {
    return OnUi([&] { return fixed_.cy; });
}

void Control::SetFixedWidth(int cx) {
    OnUi([&] {
        fixed_.cx = std::max(0, cx);
        NeedUpdate();
    });
}

void Control::SetFixedHeight(int cy) {
    OnUi([&] {
        fixed_.cy = std::max(0, cy);
        NeedUpdate();
    });
}

Rect Control::GetPadding() const {
    return OnUi([&] { return padding_; });
}

void Control::SetPadding(Rect padding) {
    OnUi([&] {
        padding_ = padding;
        NeedUpdate();
    });
}

bool Control::IsFloat() const {
    return OnUi([&] { return float_; });
}

void Control::SetFloat(bool isFloat) {
    OnUi([&] {
        float_ = isFloat;
        NeedUpdate();
    });
}

void Control::NeedUpdate() {
    OnUi([&] {
        if (manager_) {
            manager_->NeedUpdate();
        }
    });
}

void Control::Invalidate() {
    OnUi([&] {
        if (manager_) {
            manager_->Invalidate(pos_);
        }
    });
}

// Manager and parent are set together: the upward walks in IsVisible and IsEnabled follow parent_,
// while repaints, layouts and notifications go through manager_.
void Control::SetManager(PaintManager* manager, Container* parent) {
    manager_ = manager;
    parent_ = parent;
}

void Control::SetPos(const Rect& rc) {
    if (pos_ != rc) {
        // The old area is marked before pos_ changes and the new one after it. Without the first
        // call a moved control would leave its old picture behind.
        if (manager_) {
            manager_->Invalidate(pos_);
        }
        pos_ = rc;
        if (manager_) {
            manager_->Invalidate(pos_);
        }
    }
}

Size Control::EstimateSize(Size) const {
    return fixed_;
}

void Control::DoPaint(cairo_t* cr, const Rect& dirty) {
    if (pos_.Intersect(dirty).IsEmpty()) {
        return;
    }
    PaintBackground(cr);
    PaintBorder(cr);
}

void Control::DoEvent(const ControlEvent& event) {
    switch (event.type) {
        case ControlEvent::kMouseEnter:
            SetStateBit(kStateHot, true);
            break;
        case ControlEvent::kMouseLeave:
            SetStateBit(kStateHot, false);
            break;
        case ControlEvent::kSetFocus:
            SetStateBit(kStateFocused, true);
            break;
        case ControlEvent::kKillFocus:
            SetStateBit(kStateFocused, false);
            break;
        default:
            break;
    }
}

// Looks at the control's own flag and area only. A disabled control is still found.
Control* Control::FindControlAt(Point pt) {
    if (!visible_ || !pos_.Contains(pt)) {
        return nullptr;
    }
    return this;
}

Control* Control::FindControlByName(std::wstring_view name) {
    return name_ == name ? this : nullptr;
}

void Control::ForEach(const std::function<void(Control&)>& fn) {
    fn(*this);
}

void Control::SetStateBit(unsigned bit, bool on) {
    unsigned old = state_;
    state_ = on ? (state_ | bit) : (state_ & ~bit);
    // Setting a bit that already has the wanted value causes no repaint.
    if (old != state_ && manager_) {
        manager_->Invalidate(pos_);
    }
}

namespace {
void FillColor(cairo_t* cr, const Rect& rc, Color c) {
    // A colour packs alpha, red, green and blue from the top byte down, and cairo wants each as 0
    // to 1: 0x80FF0000 becomes red 1.0 with alpha 128/255, about 0.5.
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
    cairo_rectangle(cr, rc.left, rc.top, rc.Width(), rc.Height());
    cairo_fill(cr);
}
}  // namespace

void Control::PaintBackground(cairo_t* cr) {
    if (bkColor_ >> 24) {
        FillColor(cr, pos_, bkColor_);
    }
    if (!bkImage_.empty()) {
        PaintImage(cr, bkImage_, pos_);
    }
}

void Control::PaintImage(cairo_t* cr, const std::wstring& image, const Rect& rc) {
    if (!manager_ || image.empty() || rc.IsEmpty()) {
        return;
    }
    parse::ImageRef ref = parse::Image(image);
    cairo_surface_t* surface = manager_->GetImage(ref.file);
    if (!surface) {
        return;
    }
    int iw = cairo_image_surface_get_width(surface);
    int ih = cairo_image_surface_get_height(surface);
    // Without a usable source area the whole image is taken.
    Rect src = ref.source.value_or(Rect{0, 0, iw, ih});
    if (src.IsEmpty()) {
        src = {0, 0, iw, ih};
    }
    Rect dst = rc;
    if (ref.dest) {
        dst = {rc.left + ref.dest->left, rc.top + ref.dest->top, rc.left + ref.dest->right,
               rc.top + ref.dest->bottom};
    }
    if (dst.IsEmpty()) {
        return;
    }
    cairo_save(cr);
    cairo_rectangle(cr, dst.left, dst.top, dst.Width(), dst.Height());
    cairo_clip(cr);
    // Moves the origin to the target corner, then scales source pixels to target size: a 20 by 10
    // source on a 40 by 30 target scales by 2 and 3. The negative offsets below bring the source
    // corner to that origin, and the clip hides the rest of the image.
    cairo_translate(cr, dst.left, dst.top);
    cairo_scale(cr, static_cast<double>(dst.Width()) / src.Width(),
                static_cast<double>(dst.Height()) / src.Height());
    cairo_set_source_surface(cr, surface, -src.left, -src.top);
    // The filter belongs to the current source pattern, so it has to be set after the surface
    // becomes the source.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
}

void Control::PaintBorder(cairo_t* cr) {
    if (borderSize_ <= 0 || !(borderColor_ >> 24)) {
        return;
    }
    Color c = borderColor_;
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
    cairo_set_line_width(cr, borderSize_);
    // A stroke is centred on its path, so the path is inset by half the line width to keep the
    // border inside pos_. With size 2 on a span of 0..100 the path runs from 1 to 99 and the ink
    // covers 0..2 and 98..100.
    double h = borderSize_ / 2.0;
    cairo_rectangle(cr, pos_.left + h, pos_.top + h, pos_.Width() - borderSize_,
                    pos_.Height() - borderSize_);
    cairo_stroke(cr);
}

void Control::SendNotify(std::wstring_view type, WPARAM wParam, LPARAM lParam) {
    if (manager_) {
        manager_->SendNotify(this, type, wParam, lParam);
    }
}

}  // namespace ui

/*
 * Owns the control tree of one window and drives it: input and paint requests come in, become
 * ControlEvents or DoPaint calls on the tree, and notifications go out to the registered
 * notifiers. Layout is lazy: NeedUpdate only sets a flag, and DoLayout does the work at the next
 * Paint, MouseMove or ButtonDown, so that hit tests there use current positions. Focus, hot and
 * pushed are raw pointers into the tree, so ReleaseControl has to run before a single control is
 * freed. The resource path and loader are shared by the whole process under a mutex; the
 * per-window state has no lock.
 */
#include "platform/ui/PaintManager.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/os/Resource.h"
#include "platform/os/Utf8.h"
#include "platform/ui/Dispatcher.h"
#include "platform/ui/Host.h"
#include "platform/ui/Parse.h"
#include "platform/ui/Skin.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

struct Statics {
    std::mutex mutex;
    std::wstring resourcePath;
    PaintManager::ResourceLoader loader;
};

// A function-local static is built on first use, so the static setters also work when called from
// other static initializers.
Statics& St() {
    static Statics s;
    return s;
}

// A read position over a borrowed buffer; ReadPng keeps at from ever passing size.
struct PngReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    // The subtraction cannot wrap because at never exceeds size. A request past the end fails
    // whole: with size 100 and at 96, asking for 8 bytes is an error and at stays 96.
    if (r->size - r->at < length) {
        return CAIRO_STATUS_READ_ERROR;
    }
    std::memcpy(out, r->data + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

cairo_surface_t* DecodePng(const std::vector<std::uint8_t>& bytes) {
    PngReader reader{bytes.data(), bytes.size()};
    cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
    // Cairo reports failure through an error surface rather than null, and that surface must be
    // released too. Empty or damaged bytes therefore end as null.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

// Climbs the parent links from c, so it is valid only while those links are intact. A null c gives
// false.
bool IsAncestorOrSelf(const Control* maybeAncestor, const Control* c) {
    for (; c; c = c->GetParent()) {
        if (c == maybeAncestor) {
            return true;
        }
    }
    return false;
}

ControlEvent Ev(ControlEvent::Type type) {
    ControlEvent e;
    e.type = type;
    return e;
}

bool Usable(const Control* c) {
    return c && c->IsVisible() && c->IsEnabled();
}

}  // namespace

// Owns one cairo reference. GetImage hands the surface out without adding another, so callers must
// not destroy it or keep it after the entry leaves images_.
struct PaintManager::CachedImage {
    cairo_surface_t* surface = nullptr;
    ~CachedImage() {
        if (surface) {
            cairo_surface_destroy(surface);
        }
    }
};

// Defined here because images_ holds unique_ptrs to CachedImage, which is an incomplete type in
// the header.
PaintManager::PaintManager() = default;

PaintManager::~PaintManager() {
    // The tree is dropped by hand while the other members still exist. By member order root_,
    // declared first, would go last, after the fonts and images.
    focus_ = hot_ = pushed_ = nullptr;
    root_.reset();
}

void PaintManager::SetInstance(const void*) {
    // The module's resources are found in the running executable itself.
}

void PaintManager::SetResourcePath(std::wstring_view path) {
    std::lock_guard lock(St().mutex);
    St().resourcePath = path;
}

std::wstring PaintManager::GetResourcePath() {
    std::lock_guard lock(St().mutex);
    return St().resourcePath;
}

void PaintManager::SetResourceLoader(ResourceLoader loader) {
    std::lock_guard lock(St().mutex);
    St().loader = std::move(loader);
}

std::optional<std::vector<std::uint8_t>> PaintManager::LoadResource(std::string_view type,
                                                                    std::uint32_t id) {
    ResourceLoader loader;
    {
        // The loader is copied out and called without the lock, so it may itself use the static
        // functions; the mutex is not recursive.
        std::lock_guard lock(St().mutex);
        loader = St().loader;
    }
    if (loader) {
        return loader(type, id);
    }
    return resource::LoadOwn(type, id);
}

Control* PaintManager::FindControl(std::wstring_view name) const {
    Control* found = nullptr;
    // The lambda writes to a local of this frame, so the call to the user-interface thread has to
    // finish before found is returned. Without an owner window the search runs on the calling
    // thread.
    auto find = [&] { found = root_ ? root_->FindControlByName(name) : nullptr; };
    if (owner_ && !IsUiThread()) {
        dispatch::InvokeFor(owner_, find);
    } else {
        find();
    }
    return found;
}

Control* PaintManager::FindControl(Point pt) const {
    Control* found = nullptr;
    auto find = [&] { found = root_ ? root_->FindControlAt(pt) : nullptr; };
    if (owner_ && !IsUiThread()) {
        dispatch::InvokeFor(owner_, find);
    } else {
        find();
    }
    return found;
}

void PaintManager::AttachRoot(std::unique_ptr<Control> root) {
    // The old tree goes first, together with the focus, hot and pushed pointers into it. A null
    // root is allowed and leaves the window empty.
    DetachRoot();
    root_ = std::move(root);
    if (root_) {
        root_->SetManager(this, nullptr);
    }
    NeedUpdate();
}

void PaintManager::DetachRoot() {
    focus_ = hot_ = pushed_ = nullptr;
    root_.reset();
}

void PaintManager::AddNotifier(INotifyUI* notifier) {
    if (std::find(notifiers_.begin(), notifiers_.end(), notifier) == notifiers_.end()) {
        notifiers_.push_back(notifier);
    }
}

void PaintManager::RemoveNotifier(INotifyUI* notifier) {
    notifiers_.erase(std::remove(notifiers_.begin(), notifiers_.end(), notifier), notifiers_.end());
}

void PaintManager::SendNotify(Control* sender, std::wstring_view type, WPARAM wParam,
                              LPARAM lParam) {
    NotifyMsg msg{std::wstring(type), sender, wParam, lParam};
    // Notify may add or remove notifiers, so the loop runs over a copy and checks that each one is
    // still registered before calling it. One added during delivery does not get this message.
    std::vector<INotifyUI*> receivers = notifiers_;
    for (INotifyUI* n : receivers) {
        if (std::find(notifiers_.begin(), notifiers_.end(), n) != notifiers_.end()) {
            n->Notify(msg);
        }
    }
}

void PaintManager::SetArchive(std::shared_ptr<SkinArchive> archive) {
    archive_ = std::move(archive);
    // Cached images are keyed by path alone, so entries from the old archive would otherwise
    // answer for the new one.
    images_.clear();
}

void PaintManager::AddFont(int id, const FontSpec& font, bool isDefault) {
    fonts_[id] = font;
    if (isDefault) {
        defaultFont_ = font;
    }
}

// An unknown id falls back to the default font. The reference points into this manager, and a
// later AddFont for the same id changes what it shows.
const FontSpec& PaintManager::GetFont(int id) const {
    auto it = fonts_.find(id);
    return it == fonts_.end() ? defaultFont_ : it->second;
}

void PaintManager::AddDefaultAttribute(std::wstring_view className, std::wstring_view name,
                                       std::wstring_view value) {
    auto it = defaults_.find(className);
    if (it == defaults_.end()) {
        it = defaults_.emplace(std::wstring(className), decltype(it->second){}).first;
    }
    // Values are kept in the order added and applied in that order, so for a repeated name the
    // later value is set last.
    it->second.emplace_back(std::wstring(name), std::wstring(value));
}

void PaintManager::ApplyDefaults(Control& control, std::wstring_view className) const {
    auto it = defaults_.find(className);
    if (it == defaults_.end()) {
        return;
    }
    for (const auto& [name, value] : it->second) {
        control.SetAttribute(name, value);
    }
}

cairo_surface_t* PaintManager::GetImage(const std::wstring& path) {
    if (path.empty()) {
        return nullptr;
    }
    auto it = images_.find(path);
    if (it != images_.end()) {
        return it->second->surface;
    }
    std::optional<std::vector<std::uint8_t>> bytes;
    // A leading slash means a file on disk; other paths are read from the skin archive, and
    // without one they yield null.
    if (path.front() == L'/') {
        std::ifstream in(pathconv::ToNative(path), std::ios::binary);
        if (in) {
            bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    } else if (archive_) {
        bytes = archive_->Read(parse::Narrow(path));
    }
    auto cached = std::make_unique<CachedImage>();
    if (bytes) {
        cached->surface = DecodePng(*bytes);
    }
    cairo_surface_t* result = cached->surface;
    // A missing file is not remembered, so that it shows once it exists.
    if (result) {
        images_[path] = std::move(cached);
    }
    return result;
}

void PaintManager::DropImage(const std::wstring& path) {
    // Only disk files can be dropped; images from the archive stay until SetArchive.
    if (!path.empty() && path.front() == L'/') {
        images_.erase(path);
    }
}

void PaintManager::SetClientSize(Size size) {
    if (clientSize_ == size) {
        return;
    }
    clientSize_ = size;
    NeedUpdate();
}

void PaintManager::NeedUpdate() {
    needLayout_ = true;
    Invalidate();
}

void PaintManager::Invalidate(const Rect& rc) {
    if (native_ && !rc.IsEmpty()) {
        native_->Invalidate(rc);
    }
}

void PaintManager::Invalidate() {
    Invalidate(Rect{0, 0, clientSize_.cx, clientSize_.cy});
}

void PaintManager::DoLayout() {
    if (!needLayout_) {
        return;
    }
    // Cleared before SetPos so that a NeedUpdate made during layout asks for another pass instead
    // of being lost.
    needLayout_ = false;
    if (root_) {
        root_->SetPos({0, 0, clientSize_.cx, clientSize_.cy});
    }
}

void PaintManager::Paint(cairo_t* cr, const Rect& dirty) {
    DoLayout();
    Rect client{0, 0, clientSize_.cx, clientSize_.cy};
    Rect clip = client.Intersect(dirty);
    if (clip.IsEmpty()) {
        return;
    }
    cairo_save(cr);
    cairo_rectangle(cr, clip.left, clip.top, clip.Width(), clip.Height());
    cairo_clip(cr);
    Color c = windowBkColor_;
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, (c >> 24) ? ((c >> 24) & 0xFF) / 255.0 : 1.0);
    // A zero alpha byte, which the initial color 0 has, means that no color was set, and the
    // window is painted opaque white.
    if (!(c >> 24)) {
        cairo_set_source_rgb(cr, 1, 1, 1);
    }
    cairo_paint(cr);
    if (!windowBkImage_.empty()) {
        if (cairo_surface_t* img = GetImage(parse::Image(windowBkImage_).file)) {
            cairo_save(cr);
            // The image is stretched over the whole client area, not just the dirty part: 200
            // pixels in a client width of 400 gives a scale of 2. The inner save and restore keep
            // that scale away from the controls.
            double sx = static_cast<double>(clientSize_.cx) / cairo_image_surface_get_width(img);
            double sy = static_cast<double>(clientSize_.cy) / cairo_image_surface_get_height(img);
            cairo_scale(cr, sx, sy);
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
        }
    }
    if (root_ && root_->OwnVisible()) {
        root_->DoPaint(cr, clip);
    }
    cairo_restore(cr);
}

cairo_surface_t* PaintManager::Render() {
    // The caller owns the returned surface. An empty client size still gives a 1 by 1 image, which
    // Paint leaves untouched.
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, std::max(1, clientSize_.cx), std::max(1, clientSize_.cy));
    cairo_t* cr = cairo_create(surface);
    Paint(cr, {0, 0, clientSize_.cx, clientSize_.cy});
    cairo_destroy(cr);
    // Pending drawing must reach the pixels before a caller reads the image data directly.
    cairo_surface_flush(surface);
    return surface;
}

void PaintManager::SetFocus(Control* control) {
    if (control == focus_) {
        return;
    }
    Control* old = focus_;
    // Set before any event goes out, so handlers of the old control already see the new focus.
    focus_ = control;
    if (old) {
        old->DoEvent(Ev(ControlEvent::kKillFocus));
        SendNotify(old, L"killfocus");
    }
    // A handler of the old control may have moved the focus again; then the set-focus event would
    // be stale and is skipped.
    if (control && focus_ == control) {
        control->DoEvent(Ev(ControlEvent::kSetFocus));
        SendNotify(control, L"setfocus");
    }
}

void PaintManager::SetHot(Control* control) {
    if (control == hot_) {
        return;
    }
    Control* old = hot_;
    hot_ = control;
    if (old) {
        old->DoEvent(Ev(ControlEvent::kMouseLeave));
    }
    if (control) {
        control->DoEvent(Ev(ControlEvent::kMouseEnter));
    }
}

void PaintManager::MouseMove(Point pt) {
    DoLayout();
    Control* target = root_ ? root_->FindControlAt(pt) : nullptr;
    if (target && !target->IsEnabled()) {
        target = nullptr;
    }
    SetHot(target);
    // A pressed control keeps receiving moves after the pointer leaves it, while the hot state
    // follows the pointer.
    Control* receiver = pushed_ ? pushed_ : target;
    if (receiver) {
        ControlEvent e = Ev(ControlEvent::kMouseMove);
        e.pt = pt;
        receiver->DoEvent(e);
    }
}

void PaintManager::MouseLeave() {
    SetHot(nullptr);
}

bool PaintManager::ButtonDown(Point pt) {
    DoLayout();
    Control* target = root_ ? root_->FindControlAt(pt) : nullptr;
    // A control that wants focus wins over the caption it lies on; other controls there let the
    // press move the window.
    bool interactive = target && target->WantsFocus();
    if (!interactive && caption_.bottom > caption_.top) {
        // The caption's right and bottom: right counts from the right edge, bottom from
        // the top.
        Rect caption{caption_.left, caption_.top, clientSize_.cx - caption_.right, caption_.bottom};
        // With a client width of 400 and a caption of 0,0,50,30, presses from x 0 up to the edge
        // at 350 and y up to 30 count.
        if (caption.Contains(pt)) {
            return true;
        }
    }
    if (!Usable(target)) {
        return false;
    }
    SetHot(target);
    pushed_ = target;
    if (target->WantsFocus()) {
        SetFocus(target);
    }
    // SetFocus runs handlers that may release the target, which clears pushed_; the press is then
    // not delivered.
    if (pushed_ == target) {
        ControlEvent e = Ev(ControlEvent::kButtonDown);
        e.pt = pt;
        target->DoEvent(e);
    }
    return false;
}

void PaintManager::ButtonUp(Point pt) {
    Control* target = pushed_;
    // Cleared before the event so that handlers no longer see a press in progress. The release
    // goes to the pressed control wherever the pointer is now.
    pushed_ = nullptr;
    if (target) {
        ControlEvent e = Ev(ControlEvent::kButtonUp);
        e.pt = pt;
        target->DoEvent(e);
    }
}

bool PaintManager::KeyDown(WPARAM vk) {
    if (vk == VK_TAB && root_) {
        std::vector<Control*> order;
        root_->ForEach([&](Control& c) {
            if (c.WantsFocus() && Usable(&c)) {
                order.push_back(&c);
            }
        });
        if (order.empty()) {
            return true;
        }
        auto it = std::find(order.begin(), order.end(), focus_);
        // Wraps around: with A, B, C in tree order, Tab on C goes to A. A focus outside the list,
        // or none, also starts at A.
        SetFocus(it == order.end() || it + 1 == order.end() ? order.front() : *(it + 1));
        return true;
    }
    if (!Usable(focus_)) {
        return false;
    }
    ControlEvent e = Ev(ControlEvent::kKeyDown);
    e.key = vk;
    focus_->DoEvent(e);
    return true;
}

void PaintManager::Char(char32_t ch) {
    if (!Usable(focus_)) {
        return;
    }
    ControlEvent e = Ev(ControlEvent::kChar);
    e.ch = ch;
    focus_->DoEvent(e);
}

void PaintManager::ReleaseControl(Control* control) {
    // Tests the whole subtree, since freeing a control also frees its descendants. Each pointer is
    // checked by itself because the three may name different controls.
    if (IsAncestorOrSelf(control, focus_)) {
        focus_ = nullptr;
    }
    if (IsAncestorOrSelf(control, hot_)) {
        hot_->SetStateBit(kStateHot | kStatePushed, false);
        hot_ = nullptr;
    }
    if (IsAncestorOrSelf(control, pushed_)) {
        pushed_->SetStateBit(kStatePushed, false);
        pushed_ = nullptr;
    }
}

}  // namespace ui

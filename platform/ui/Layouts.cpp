/*
 * Holds child controls in order and turns one outer rectangle into a position for each child that
 * takes part in the layout. SetPos stores the rectangle, shrinks it by inset and border, has
 * LayoutChildren place the normal children by the rule of the concrete layout, and then places the
 * floating ones itself. Painting walks the list forwards and hit testing backwards, both asking
 * IsChildShown, through which the tab layout hides the pages that are not current. Changes to
 * children or spacing call NeedUpdate instead of placing anything themselves.
 */
#include "platform/ui/Layouts.h"

#include <algorithm>

#include "platform/ui/PaintManager.h"
#include "platform/ui/Parse.h"
#include "platform/ui/Skin.h"

namespace ui {

bool Container::Add(std::unique_ptr<Control> control) {
    if (!control) {
        return false;
    }
    return OnUi([&] {
        control->SetManager(manager_, this);
        items_.push_back(std::move(control));
        NeedUpdate();
        return true;
    });
}

int Container::GetCount() const {
    return OnUi([&] { return static_cast<int>(items_.size()); });
}

Control* Container::GetItemAt(int index) const {
    return OnUi([&]() -> Control* {
        if (index < 0 || index >= static_cast<int>(items_.size())) {
            return nullptr;
        }
        return items_[static_cast<std::size_t>(index)].get();
    });
}

int Container::GetItemIndex(const Control* control) const {
    return OnUi([&] {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].get() == control) {
                return static_cast<int>(i);
            }
        }
        return -1;
    });
}

// Searches depth first in child order and returns the first match; unlike FindControlByName it
// does not test this container's own name.
Control* Container::FindSubControl(std::wstring_view name) const {
    return OnUi([&]() -> Control* {
        for (const auto& item : items_) {
            if (Control* found = item->FindControlByName(name)) {
                return found;
            }
        }
        return nullptr;
    });
}

Rect Container::GetInset() const {
    return OnUi([&] { return inset_; });
}

void Container::SetInset(Rect inset) {
    OnUi([&] {
        inset_ = inset;
        NeedUpdate();
    });
}

void Container::SetChildPadding(int padding) {
    OnUi([&] {
        childPadding_ = padding;
        NeedUpdate();
    });
}

bool Container::IsChildShown(const Control*) const {
    return true;
}

void Container::SetAttribute(std::wstring_view name, std::wstring_view value) {
    OnUi([&] {
        if (name == L"inset") {
            SetInset(parse::RectOf(value));
        } else if (name == L"childpadding") {
            SetChildPadding(parse::Int(value));
        } else {
            Control::SetAttribute(name, value);
        }
    });
}

// Passes the manager down the whole subtree, so a branch built before being attached receives it
// when its top is added.
void Container::SetManager(PaintManager* manager, Container* parent) {
    Control::SetManager(manager, parent);
    for (auto& item : items_) {
        item->SetManager(manager, this);
    }
}

void Container::SetPos(const Rect& rc) {
    Control::SetPos(rc);
    Rect content = ContentRect(rc);
    LayoutChildren(content);
    // Floating children are measured from the full rectangle, not the content one, so inset and
    // border do not shift them.
    for (auto& item : items_) {
        if (item->OwnVisible() && item->IsFloat()) {
            LayoutFloat(*item, rc);
        }
    }
}

// For a rectangle of 0,0,100,50 with an inset of 10 on each side and a border of 1, the content is
// 11,11,89,39.
Rect Container::ContentRect(const Rect& rc) const {
    Rect content{rc.left + inset_.left, rc.top + inset_.top, rc.right - inset_.right,
                 rc.bottom - inset_.bottom};
    if (borderSize_ > 0) {
        content.left += borderSize_;
        content.top += borderSize_;
        content.right -= borderSize_;
        content.bottom -= borderSize_;
    }
    return content;
}

// Offers each normal child the same area, so children can overlap. A positive estimate overrides
// the far edge: in an area from 0 to 200 with left padding 10, an estimated width of 50 ends at
// 60, while 0 stretches the child to the right padding.
void Container::LayoutChildren(const Rect& rc) {
    for (auto& item : items_) {
        if (!item->OwnVisible() || item->IsFloat()) {
            continue;
        }
        Rect pad = item->GetPadding();
        Rect r{rc.left + pad.left, rc.top + pad.top, rc.right - pad.right, rc.bottom - pad.bottom};
        Size fixed = item->EstimateSize({r.Width(), r.Height()});
        if (fixed.cx > 0) {
            r.right = r.left + fixed.cx;
        }
        if (fixed.cy > 0) {
            r.bottom = r.top + fixed.cy;
        }
        item->SetPos(r);
    }
}

// All four float values are offsets from the container's top left corner. With rc.left 100, a
// float of left 10 and right 60 spans 110 to 160; an estimated width of 30 would end it at 140
// instead.
void Container::LayoutFloat(Control& child, const Rect& rc) {
    Rect p = child.FloatPos();
    Size fixed = child.EstimateSize({rc.Width(), rc.Height()});
    Rect r{rc.left + p.left, rc.top + p.top, rc.left + p.right, rc.top + p.bottom};
    if (fixed.cx > 0) {
        r.right = r.left + fixed.cx;
    }
    if (fixed.cy > 0) {
        r.bottom = r.top + fixed.cy;
    }
    child.SetPos(r);
}

void Container::DoPaint(cairo_t* cr, const Rect& dirty) {
    Rect clip = pos_.Intersect(dirty);
    if (clip.IsEmpty()) {
        return;
    }
    Control::DoPaint(cr, dirty);
    // Save and restore confine the clip to this subtree; without them, siblings painted later
    // would be cut off by it.
    cairo_save(cr);
    cairo_rectangle(cr, clip.left, clip.top, clip.Width(), clip.Height());
    cairo_clip(cr);
    for (auto& item : items_) {
        if (item->OwnVisible() && IsChildShown(item.get())) {
            item->DoPaint(cr, clip);
        }
    }
    cairo_restore(cr);
}

Control* Container::FindControlAt(Point pt) {
    if (!visible_ || !pos_.Contains(pt)) {
        return nullptr;
    }
    // Later children paint over earlier ones, so they are hit first.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        Control* child = it->get();
        if (!child->OwnVisible() || !IsChildShown(child)) {
            continue;
        }
        if (Control* hit = child->FindControlAt(pt)) {
            // A hit that ignores the mouse lets the search go on to the siblings underneath. A
            // container that returns itself is put to the same test by its parent.
            if (hit->MouseEnabled()) {
                return hit;
            }
        }
    }
    return this;
}

Control* Container::FindControlByName(std::wstring_view name) {
    if (name_ == name) {
        return this;
    }
    for (auto& item : items_) {
        if (Control* found = item->FindControlByName(name)) {
            return found;
        }
    }
    return nullptr;
}

void Container::ForEach(const std::function<void(Control&)>& fn) {
    fn(*this);
    for (auto& item : items_) {
        item->ForEach(fn);
    }
}

namespace {

// Shares the free length among the stretching children; fixed ones keep their size.
template <bool Vertical>
void Flow(std::vector<std::unique_ptr<Control>>& items, const Rect& rc, int childPadding) {
    std::vector<Control*> flow;
    for (auto& item : items) {
        if (item->OwnVisible() && !item->IsFloat()) {
            flow.push_back(item.get());
        }
    }
    // Also keeps the unsigned size() - 1 below from wrapping around.
    if (flow.empty()) {
        return;
    }
    const int length = Vertical ? rc.Height() : rc.Width();
    int used = childPadding * static_cast<int>(flow.size() - 1);
    int stretch = 0;
    std::vector<Size> sizes;
    for (Control* c : flow) {
        Rect pad = c->GetPadding();
        Size s = c->EstimateSize({rc.Width(), rc.Height()});
        sizes.push_back(s);
        int along = Vertical ? s.cy : s.cx;
        used += Vertical ? pad.top + pad.bottom : pad.left + pad.right;
        if (along > 0) {
            used += along;
        } else {
            ++stretch;
        }
    }
    // With length 301, gaps of 10, no padding and three children of which one is fixed at 80, used
    // is 100 and free is 201, so the two stretching children get 100 and 101. If the fixed parts
    // exceed the length, stretching children get 0 and the flow runs past the end.
    int free = std::max(0, length - used);
    int share = stretch ? free / stretch : 0;
    int remainder = stretch ? free - share * stretch : 0;
    int cursor = Vertical ? rc.top : rc.left;
    int seen = 0;
    for (std::size_t i = 0; i < flow.size(); ++i) {
        Control* c = flow[i];
        Rect pad = c->GetPadding();
        Size s = sizes[i];
        int along = Vertical ? s.cy : s.cx;
        if (along <= 0) {
            ++seen;
            along = share + (seen == stretch ? remainder : 0);
        }
        Rect r;
        if (Vertical) {
            cursor += pad.top;
            r.top = cursor;
            r.bottom = cursor + along;
            r.left = rc.left + pad.left;
            // Across the flow, a positive estimate sets the size from the near edge; otherwise the
            // child fills the space up to its far padding.
            r.right = s.cx > 0 ? r.left + s.cx : rc.right - pad.right;
            cursor = r.bottom + pad.bottom + childPadding;
        } else {
            cursor += pad.left;
            r.left = cursor;
            r.right = cursor + along;
            r.top = rc.top + pad.top;
            r.bottom = s.cy > 0 ? r.top + s.cy : rc.bottom - pad.bottom;
            cursor = r.right + pad.right + childPadding;
        }
        c->SetPos(r);
    }
}

}  // namespace

void VerticalLayout::LayoutChildren(const Rect& rc) {
    Flow<true>(items_, rc, childPadding_);
}

void HorizontalLayout::LayoutChildren(const Rect& rc) {
    Flow<false>(items_, rc, childPadding_);
}

int TabLayout::GetCurSel() const {
    return OnUi([&] { return curSel_; });
}

bool TabLayout::SelectItem(int index, bool triggerEvent) {
    return OnUi([&] {
        if (index < 0 || index >= static_cast<int>(items_.size())) {
            return false;
        }
        int old = curSel_;
        // Choosing the current page again succeeds without an update or a notification.
        if (old == index) {
            return true;
        }
        curSel_ = index;
        if (manager_) {
            // The old index is tested because the selectedid attribute can store one that matches
            // no page.
            if (old >= 0 && old < static_cast<int>(items_.size())) {
                manager_->ReleaseControl(items_[static_cast<std::size_t>(old)].get());
            }
        }
        NeedUpdate();
        if (triggerEvent) {
            SendNotify(L"tabselect", static_cast<WPARAM>(index), old);
        }
        return true;
    });
}

bool TabLayout::SelectItem(Control* page, bool triggerEvent) {
    int index = GetItemIndex(page);
    // A control that is not a direct child yields -1 and selects nothing.
    return index >= 0 && SelectItem(index, triggerEvent);
}

void TabLayout::SetAttribute(std::wstring_view name, std::wstring_view value) {
    OnUi([&] {
        if (name == L"selectedid") {
            // Stored without a range check or notification, so it may name a page that is added
            // later; until then IsChildShown is false for each child.
            curSel_ = parse::Int(value);
            NeedUpdate();
        } else {
            Container::SetAttribute(name, value);
        }
    });
}

bool TabLayout::IsChildShown(const Control* child) const {
    int i = 0;
    for (const auto& item : items_) {
        if (item.get() == child) {
            return i == curSel_;
        }
        ++i;
    }
    return false;
}

void TabLayout::LayoutChildren(const Rect& rc) {
    int i = 0;
    for (auto& item : items_) {
        // The increment comes first in the test so that it counts skipped pages too. Only the
        // current page is placed, filling the area without regard to its estimated size; the
        // others keep their old rectangles until a layout after their selection.
        if (i++ != curSel_ || item->IsFloat()) {
            continue;
        }
        Rect pad = item->GetPadding();
        item->SetPos(
            {rc.left + pad.left, rc.top + pad.top, rc.right - pad.right, rc.bottom - pad.bottom});
    }
}

}  // namespace ui

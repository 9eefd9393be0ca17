// Containers: the vertical and horizontal layouts and the tab layout.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/Control.h"

namespace ui {

// Children laid out in flow order; floating children are placed by their "pos".
class Container : public Control {
public:
    [[nodiscard]] std::wstring_view GetClass() const override { return L"Container"; }

    // Takes ownership. Returns false for a null control.
    bool Add(std::unique_ptr<Control> control);
    [[nodiscard]] int GetCount() const;
    [[nodiscard]] Control* GetItemAt(int index) const;
    [[nodiscard]] int GetItemIndex(const Control* control) const;
    // A control of this subtree by name (not this container itself).
    [[nodiscard]] Control* FindSubControl(std::wstring_view name) const;

    [[nodiscard]] Rect GetInset() const;  // inner margins
    void SetInset(Rect inset);
    void SetChildPadding(int padding);  // gap between children in the flow
    // Whether a child with its own visible flag set is shown (a tab layout shows one).
    [[nodiscard]] virtual bool IsChildShown(const Control* child) const;

    void SetAttribute(std::wstring_view name, std::wstring_view value) override;
    void SetManager(PaintManager* manager, Container* parent) override;
    void SetPos(const Rect& rc) override;
    void DoPaint(cairo_t* cr, const Rect& dirty) override;
    Control* FindControlAt(Point pt) override;
    Control* FindControlByName(std::wstring_view name) override;
    void ForEach(const std::function<void(Control&)>& fn) override;

protected:
    // Lays the children of the flow out inside rc (inset applied). The base stacks none.
    virtual void LayoutChildren(const Rect& rc);
    void LayoutFloat(Control& child, const Rect& rc);
    [[nodiscard]] Rect ContentRect(const Rect& rc) const;

    std::vector<std::unique_ptr<Control>> items_;
    Rect inset_;
    int childPadding_ = 0;
};

class VerticalLayout : public Container {
public:
    [[nodiscard]] std::wstring_view GetClass() const override { return L"VerticalLayout"; }

protected:
    void LayoutChildren(const Rect& rc) override;
};

class HorizontalLayout : public Container {
public:
    [[nodiscard]] std::wstring_view GetClass() const override { return L"HorizontalLayout"; }

protected:
    void LayoutChildren(const Rect& rc) override;
};

// Shows one child (page) at a time, each over the whole layout.
class TabLayout : public Container {
public:
    [[nodiscard]] std::wstring_view GetClass() const override { return L"TabLayout"; }

    [[nodiscard]] int GetCurSel() const;
    // Shows page index; with triggerEvent a "tabselect" notify follows (wParam the new
    // page, lParam the old one). False when index is out of range.
    bool SelectItem(int index, bool triggerEvent = true);
    bool SelectItem(Control* page, bool triggerEvent = true);

    void SetAttribute(std::wstring_view name, std::wstring_view value) override;
    [[nodiscard]] bool IsChildShown(const Control* child) const override;

protected:
    void LayoutChildren(const Rect& rc) override;

private:
    int curSel_ = 0;
};

}  // namespace ui

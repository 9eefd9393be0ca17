// The leaf controls of the skin: label, text, button, option, check box, edit, progress.
// Every public operation follows the thread rule of Control.h.
#pragma once

#include "platform/ui/Control.h"

namespace ui {

// Horizontal and vertical placement of a control's text.
enum TextAlign : unsigned {
    kAlignLeft = 0,
    kAlignCenter = 1,
    kAlignRight = 2,
    kAlignTop = 0,
    kAlignVCenter = 4,
    kAlignBottom = 8,
};

// One line of text, or with "multiline" as many as it wraps to. With "markup" the text may
// colour runs with {c #RRGGBB}...{/c}.
class Label : public Control {
public:
    [[nodiscard]] std::wstring_view GetClass() const override { return L"Label"; }

    void SetTextColor(Color color);
    [[nodiscard]] Color GetTextColor() const;
    void SetDisabledTextColor(Color color);
    void SetFont(int fontId);  // an id of the skin's Font elements; -1 the default font
    void SetTextAlign(unsigned align);
    void SetTextPadding(Rect padding);
    void SetMarkup(bool markup);  // attribute "markup"
    [[nodiscard]] bool IsMarkup() const;
    void SetMultiLine(bool multiLine);  // attribute "multiline"

    void SetAttribute(std::wstring_view name, std::wstring_view value) override;
    void DoPaint(cairo_t* cr, const Rect& dirty) override;
    Size EstimateSize(Size available) const override;

protected:
    [[nodiscard]] virtual Color CurrentTextColor() const;
    void PaintText(cairo_t* cr, const Rect& rc);

    Color textColor_ = 0xFF000000;
    Color disabledTextColor_ = 0xFFA7A6AA;
    int font_ = -1;
    unsigned align_ = kAlignLeft | kAlignVCenter;
    Rect textPadding_;
    bool markup_ = false;
    bool multiLine_ = false;
};

// Text that wraps over several lines.
class Text : public Label {
public:
    Text();
    [[nodiscard]] std::wstring_view GetClass() const override { return L"Text"; }
    void DoPaint(cairo_t* cr, const Rect& dirty) override;
};

// A label that takes the mouse: normal, hot, pushed, focused and disabled images; a
// click sends "click".
class Button : public Label {
public:
    Button();
    [[nodiscard]] std::wstring_view GetClass() const override { return L"Button"; }

    void SetNormalImage(std::wstring_view image);
    void SetHotImage(std::wstring_view image);
    void SetPushedImage(std::wstring_view image);
    void SetFocusedImage(std::wstring_view image);
    void SetDisabledImage(std::wstring_view image);

    void SetAttribute(std::wstring_view name, std::wstring_view value) override;
    void DoPaint(cairo_t* cr, const Rect& dirty) override;
    void DoEvent(const ControlEvent& event) override;
    [[nodiscard]] bool WantsFocus() const override { return true; }
    void Activate() override;

protected:
    [[nodiscard]] Color CurrentTextColor() const override;
    virtual void PaintStatusImage(cairo_t* cr);

    std::wstring normalImage_, hotImage_, pushedImage_, focusedImage_, disabledImage_;
    Color hotTextColor_ = 0, pushedTextColor_ = 0;
};

// A button with a selected state. Options of one group (attribute "group") select
// exclusively; a click selects (in a group) or toggles (without one), sending "click"
// and then "selectchanged".
class Option : public Button {
public:
    [[nodiscard]] std::wstring_view GetClass() const override { return L"Option"; }

    [[nodiscard]] std::wstring GetGroup() const;
    void SetGroup(std::wstring_view group);
    [[nodiscard]] bool IsSelected() const;
    // With sendNotify a change sends "selectchanged"; selecting one of a group
    // deselects the others of that group (they send nothing).
    virtual void Selected(bool selected, bool sendNotify = true);
    void SetSelectedImage(std::wstring_view image);
    void SetSelectedTextColor(Color color);

    void SetAttribute(std::wstring_view name, std::wstring_view value) override;
    void SetManager(PaintManager* manager, Container* parent) override;
    void Activate() override;

protected:
    [[nodiscard]] Color CurrentTextColor() const override;
    void PaintStatusImage(cairo_t* cr) override;

    std::wstring group_;
    std::wstring selectedImage_, selectedHotImage_;
    Color selectedTextColor_ = 0;
    bool selected_ = false;
};

// An option that toggles; the check box of the agreement row.
class CheckBox : public Option {
public:
    [[nodiscard]] std::wstring_view GetClass() const override { return L"CheckBox"; }
    [[nodiscard]] bool GetCheck() const { return IsSelected(); }
    void SetCheck(bool check, bool sendNotify = true) { Selected(check, sendNotify); }
};

// One line of editable text. Getting the focus sends "setfocus", a change by typing
// sends "textchanged", Return sends "return".
class Edit : public Label {
public:
    Edit();
    [[nodiscard]] std::wstring_view GetClass() const override { return L"Edit"; }

    [[nodiscard]] bool IsReadOnly() const;
    void SetReadOnly(bool readOnly = true);
    void SetMaxChar(int maxChar);
    void SetText(std::wstring_view text) override;

    void SetAttribute(std::wstring_view name, std::wstring_view value) override;
    void DoPaint(cairo_t* cr, const Rect& dirty) override;
    void DoEvent(const ControlEvent& event) override;
    [[nodiscard]] bool WantsFocus() const override { return true; }

private:
    void Edited();
    bool readOnly_ = false;
    int maxChar_ = 255;
    std::size_t caret_ = 0;  // index into text_
    Color caretColor_ = 0xFF000000;
};

// A bar filled from the left (or the bottom when vertical) in proportion to its value.
class Progress : public Label {
public:
    [[nodiscard]] std::wstring_view GetClass() const override { return L"Progress"; }

    [[nodiscard]] int GetMinValue() const;
    [[nodiscard]] int GetMaxValue() const;
    [[nodiscard]] int GetValue() const;
    void SetMinValue(int value);
    void SetMaxValue(int value);
    void SetValue(int value);  // kept within min..max
    void SetForeImage(std::wstring_view image);
    void SetForeColor(Color color);

    void SetAttribute(std::wstring_view name, std::wstring_view value) override;
    void DoPaint(cairo_t* cr, const Rect& dirty) override;

private:
    int minValue_ = 0, maxValue_ = 100, value_ = 0;
    bool horizontal_ = true;
    std::wstring foreImage_;
    Color foreColor_ = 0;
};

}  // namespace ui

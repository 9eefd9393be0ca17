#include "platform/ui/Controls.h"

#include <algorithm>

#include "platform/ui/Layouts.h"
#include "platform/ui/PaintManager.h"
#include "platform/ui/Parse.h"
#include "platform/ui/Skin.h"
#include "platform/ui/TextPaint.h"

namespace ui {

// ---------------------------------------------------------------- Label

void Label::SetTextColor(Color color) {
    OnUi([&] {
        textColor_ = color;
        Invalidate();
    });
}

Color Label::GetTextColor() const {
    return OnUi([&] { return textColor_; });
}

void Label::SetDisabledTextColor(Color color) {
    OnUi([&] {
        disabledTextColor_ = color;
        Invalidate();
    });
}

void Label::SetFont(int fontId) {
    OnUi([&] {
        font_ = fontId;
        Invalidate();
    });
}

void Label::SetTextAlign(unsigned align) {
    OnUi([&] {
        align_ = align;
        Invalidate();
    });
}

void Label::SetTextPadding(Rect padding) {
    OnUi([&] {
        textPadding_ = padding;
        Invalidate();
    });
}

void Label::SetMarkup(bool markup) {
    OnUi([&] {
        markup_ = markup;
        Invalidate();
    });
}

bool Label::IsMarkup() const {
    return OnUi([&] { return markup_; });
}

void Label::SetMultiLine(bool multiLine) {
    OnUi([&] {
        multiLine_ = multiLine;
        Invalidate();
    });
}

void Label::SetAttribute(std::wstring_view name, std::wstring_view value) {
    OnUi([&] {
        auto colour = [&](Color& slot) {
            if (auto c = ParseColor(value)) {
                slot = *c;
                Invalidate();
            }
        };
        if (name == L"textcolor") {
            colour(textColor_);
        } else if (name == L"disabledtextcolor") {
            colour(disabledTextColor_);
        } else if (name == L"font") {
            SetFont(parse::Int(value, -1));
        } else if (name == L"textpadding") {
            SetTextPadding(parse::RectOf(value));
        } else if (name == L"markup") {
            SetMarkup(ParseBool(value));
        } else if (name == L"multiline") {
            SetMultiLine(ParseBool(value));
        } else if (name == L"align") {
            unsigned h = value == L"center"  ? unsigned{kAlignCenter}
                         : value == L"right" ? unsigned{kAlignRight}
                                             : 0u;
            SetTextAlign((align_ & ~3u) | h);
        } else if (name == L"valign") {
            unsigned v = value == L"top"      ? unsigned{kAlignTop}
                         : value == L"bottom" ? unsigned{kAlignBottom}
                                              : unsigned{kAlignVCenter};
            SetTextAlign((align_ & 3u) | v);
        } else {
            Control::SetAttribute(name, value);
        }
    });
}

// One disabled ancestor is enough to give the disabled colour, even if the label's own flag is on.
Color Label::CurrentTextColor() const {
    for (const Control* c = this; c; c = c->GetParent()) {
        if (!c->OwnEnabled()) {
            return disabledTextColor_;
        }
    }
    return textColor_;
}

void Label::PaintText(cairo_t* cr, const Rect& rc) {
    if (text_.empty() || !manager_) {
        return;
    }
    Rect r{rc.left + textPadding_.left, rc.top + textPadding_.top, rc.right - textPadding_.right,
           rc.bottom - textPadding_.bottom};
    text::Style style;
    style.font = manager_->GetFont(font_);
    style.color = CurrentTextColor();
    style.align = align_;
    style.markup = markup_;
    style.multiLine = multiLine_;
    text::Drawn drawn = text::Draw(cr, r, text_, style);
    // What shows of the text: its own box, inside every container above it.
    Rect shown = r;
    for (const Control* c = parent_; c; c = c->GetParent()) {
        shown = shown.Intersect(c->GetPos());
    }
    // Across, the text's advance counts (a glyph's ink may overhang its origin by a pixel
    // without cutting anything); down, the ink does.
    const Rect& ink = drawn.ink;
    const Rect& box = drawn.logical;
    bool inside = box.left >= shown.left && box.right <= shown.right &&
                  (ink.IsEmpty() || (ink.top >= shown.top && ink.bottom <= shown.bottom));
    if (drawn.ellipsized || !inside) {
        manager_->NoteCutText({name_, text_});
    }
}

void Label::DoPaint(cairo_t* cr, const Rect& dirty) {
    if (pos_.Intersect(dirty).IsEmpty()) {
        return;
    }
    PaintBackground(cr);
    PaintText(cr, pos_);
    PaintBorder(cr);
}

// Text is not measured: the estimate is the fixed size, however long the text is.
Size Label::EstimateSize(Size available) const {
    return Control::EstimateSize(available);
}

// ---------------------------------------------------------------- Text

Text::Text() {
    align_ = kAlignLeft | kAlignTop;
    multiLine_ = true;
}

void Text::DoPaint(cairo_t* cr, const Rect& dirty) {
    if (pos_.Intersect(dirty).IsEmpty()) {
        return;
    }
    PaintBackground(cr);
    PaintText(cr, pos_);
    PaintBorder(cr);
}

// ---------------------------------------------------------------- Button

Button::Button() {
    align_ = kAlignCenter | kAlignVCenter;
}

// The state image setters store the string and repaint. Unlike SetBkImage they do not make the
// manager drop its image, so setting the same name again does not force a new read.
void Button::SetNormalImage(std::wstring_view image) {
    OnUi([&] {
        normalImage_ = image;
        Invalidate();
    });
}
void Button::SetHotImage(std::wstring_view image) {
    OnUi([&] {
        hotImage_ = image;
        Invalidate();
    });
}
void Button::SetPushedImage(std::wstring_view image) {
    OnUi([&] {
        pushedImage_ = image;
        Invalidate();
    });
}
void Button::SetFocusedImage(std::wstring_view image) {
    OnUi([&] {
        focusedImage_ = image;
        Invalidate();
    });
}
void Button::SetDisabledImage(std::wstring_view image) {
    OnUi([&] {
        disabledImage_ = image;
        Invalidate();
    });
}

void Button::SetAttribute(std::wstring_view name, std::wstring_view value) {
    OnUi([&] {
        auto colour = [&](Color& slot) {
            if (auto c = ParseColor(value)) {
                slot = *c;
                Invalidate();
            }
        };
        if (name == L"normalimage") {
            SetNormalImage(value);
        } else if (name == L"hotimage") {
            SetHotImage(value);
        } else if (name == L"pushedimage") {
            SetPushedImage(value);
        } else if (name == L"focusedimage") {
            SetFocusedImage(value);
        } else if (name == L"disabledimage") {
            SetDisabledImage(value);
        } else if (name == L"hottextcolor") {
            colour(hotTextColor_);
        } else if (name == L"pushedtextcolor") {
            colour(pushedTextColor_);
        } else {
            Label::SetAttribute(name, value);
        }
    });
}

// A colour of 0 counts as not set and falls through to the next choice. While the button is both
// pushed and hot, with no pushed colour but a hot one, the hot colour is used; with neither,
// textColor_ is.
Color Button::CurrentTextColor() const {
    if (!IsEnabled()) {
        return disabledTextColor_;
    }
    if ((state_ & kStatePushed) && pushedTextColor_) {
        return pushedTextColor_;
    }
    if ((state_ & kStateHot) && hotTextColor_) {
        return hotTextColor_;
    }
    return textColor_;
}

void Button::PaintStatusImage(cairo_t* cr) {
    const std::wstring* image = &normalImage_;
    bool enabled = true;
    for (const Control* c = this; c; c = c->GetParent()) {
        enabled = enabled && c->OwnEnabled();
    }
    // A state counts only if it has an image of its own, with pushed ahead of hot and hot ahead of
    // focused. A disabled button without a disabled image shows the normal one and never the hot
    // or pushed one.
    if (!enabled) {
        if (!disabledImage_.empty()) {
            image = &disabledImage_;
        }
    } else if ((state_ & kStatePushed) && !pushedImage_.empty()) {
        image = &pushedImage_;
    } else if ((state_ & kStateHot) && !hotImage_.empty()) {
        image = &hotImage_;
    } else if ((state_ & kStateFocused) && !focusedImage_.empty()) {
        image = &focusedImage_;
    }
    PaintImage(cr, *image, pos_);
}

void Button::DoPaint(cairo_t* cr, const Rect& dirty) {
    if (pos_.Intersect(dirty).IsEmpty()) {
        return;
    }
    PaintBackground(cr);
    PaintStatusImage(cr);
    PaintText(cr, pos_);
    PaintBorder(cr);
}

void Button::DoEvent(const ControlEvent& event) {
    switch (event.type) {
        case ControlEvent::kButtonDown:
            SetStateBit(kStatePushed, true);
            break;
        case ControlEvent::kButtonUp: {
            // The old bit is read before it is cleared, and cleared before Activate, so whoever
            // receives the click finds the button released. Letting go outside pos_ cancels the
            // click, as does a release without a press that began here.
            bool wasPushed = state_ & kStatePushed;
            SetStateBit(kStatePushed, false);
            if (wasPushed && pos_.Contains(event.pt)) {
                Activate();
            }
            break;
        }
        case ControlEvent::kKeyDown:
            // Keys act at once on key-down and do not pass through the pushed state.
            if (event.key == VK_RETURN || event.key == VK_SPACE) {
                Activate();
            }
            break;
        default:
            Control::DoEvent(event);
    }
}

void Button::Activate() {
    // Checked here because key events and direct calls arrive without any check in DoEvent.
    if (!IsVisible() || !IsEnabled()) {
        return;
    }
    SendNotify(L"click");
}

// ---------------------------------------------------------------- Option

std::wstring Option::GetGroup() const {
    return OnUi([&] { return group_; });
}

void Option::SetGroup(std::wstring_view group) {
    OnUi([&] { group_ = group; });
}

bool Option::IsSelected() const {
    return OnUi([&] { return selected_; });
}

// Turning an option on turns off the others with the same non-empty group name. Turning one off
// selects no replacement, so a group can end up with nothing selected.
void Option::Selected(bool selected, bool sendNotify) {
    OnUi([&] {
        if (selected_ == selected) {
            return;
        }
        selected_ = selected;
        SetStateBit(kStateSelected, selected);
        // The search starts at the manager's root, so a group spans the whole tree and not just
        // one parent. Without a manager the other options are left alone.
        if (selected && !group_.empty() && manager_ && manager_->GetRoot()) {
            manager_->GetRoot()->ForEach([&](Control& c) {
                auto* other = dynamic_cast<Option*>(&c);
                if (other && other != this && other->group_ == group_ && other->selected_) {
                    // The others are cleared directly and not through Selected, so they send no
                    // "selectchanged" of their own.
                    other->selected_ = false;
                    other->SetStateBit(kStateSelected, false);
                }
            });
        }
        // Sent last, so a receiver that looks at the group finds the others already cleared.
        if (sendNotify) {
            SendNotify(L"selectchanged");
        }
    });
}

void Option::SetSelectedImage(std::wstring_view image) {
    OnUi([&] {
        selectedImage_ = image;
        Invalidate();
    });
}

void Option::SetSelectedTextColor(Color color) {
    OnUi([&] {
        selectedTextColor_ = color;
        Invalidate();
    });
}

void Option::SetAttribute(std::wstring_view name, std::wstring_view value) {
    OnUi([&] {
        if (name == L"group") {
            group_ = value;
        } else if (name == L"selected") {
            // Selection from an attribute is silent. The group name in force at this moment
            // decides which options are cleared, so "group" has to be applied before "selected"
            // for that to happen.
            Selected(ParseBool(value), false);
        } else if (name == L"selectedimage") {
            SetSelectedImage(value);
        } else if (name == L"selectedhotimage") {
            selectedHotImage_ = value;
            Invalidate();
        } else if (name == L"selectedtextcolor") {
            if (auto c = ParseColor(value)) {
                SetSelectedTextColor(*c);
            }
        } else {
            Button::SetAttribute(name, value);
        }
    });
}

void Option::SetManager(PaintManager* manager, Container* parent) {
    Button::SetManager(manager, parent);
}

void Option::Activate() {
    if (!IsVisible() || !IsEnabled()) {
        return;
    }
    // The click goes out before the selection changes, so its receiver still sees the old state;
    // "selectchanged" follows if the state really changes.
    SendNotify(L"click");
    // In a group, clicking the selected option again changes nothing, because Selected returns
    // early. Without a group each click toggles.
    if (!group_.empty()) {
        Selected(true);
    } else {
        Selected(!selected_);
    }
}

Color Option::CurrentTextColor() const {
    // A disabled option skips the selected colour, and Button::CurrentTextColor then gives the
    // disabled one.
    if (selected_ && selectedTextColor_ && IsEnabled()) {
        return selectedTextColor_;
    }
    return Button::CurrentTextColor();
}

// While selected, an image set for that state comes before the pushed, focused and disabled
// images. Without one, the normal button choice applies.
void Option::PaintStatusImage(cairo_t* cr) {
    if (selected_) {
        if ((state_ & kStateHot) && !selectedHotImage_.empty()) {
            PaintImage(cr, selectedHotImage_, pos_);
            return;
        }
        if (!selectedImage_.empty()) {
            PaintImage(cr, selectedImage_, pos_);
            return;
        }
    }
    Button::PaintStatusImage(cr);
}

// ---------------------------------------------------------------- Edit

Edit::Edit() {
    textPadding_ = {4, 0, 4, 0};
}

bool Edit::IsReadOnly() const {
    return OnUi([&] { return readOnly_; });
}

void Edit::SetReadOnly(bool readOnly) {
    OnUi([&] {
        readOnly_ = readOnly;
        Invalidate();
    });
}

void Edit::SetMaxChar(int maxChar) {
    // The limit is checked for typed characters only; SetText may store longer text. A limit of 0
    // refuses all typing.
    OnUi([&] { maxChar_ = std::max(0, maxChar); });
}

void Edit::SetText(std::wstring_view text) {
    OnUi([&] {
        Label::SetText(text);
        // caret_ must stay between 0 and text_.size(), since typing and erasing use it as an
        // index. New text may be shorter than the old, so the caret goes to its end. No
        // "textchanged" is sent for text set this way.
        caret_ = text_.size();
    });
}

void Edit::SetAttribute(std::wstring_view name, std::wstring_view value) {
    OnUi([&] {
        if (name == L"readonly") {
            SetReadOnly(ParseBool(value));
        } else if (name == L"maxchar") {
            SetMaxChar(parse::Int(value, 255));
        } else {
            Label::SetAttribute(name, value);
        }
    });
}

void Edit::DoPaint(cairo_t* cr, const Rect& dirty) {
    if (pos_.Intersect(dirty).IsEmpty() || !manager_) {
        return;
    }
    PaintBackground(cr);
    Rect r{pos_.left + textPadding_.left, pos_.top + textPadding_.top,
           pos_.right - textPadding_.right, pos_.bottom - textPadding_.bottom};
    text::Style style;
    style.font = manager_->GetFont(font_);
    style.color = CurrentTextColor();
    style.align = align_;
    // The caret shows only with focus and when editing is allowed. Otherwise null pointers are
    // passed and no caret position is asked for.
    bool caret = (state_ & kStateFocused) && !readOnly_;
    int caretX = r.left;
    text::Draw(cr, r, text_, style, caret ? &caret_ : nullptr, caret ? &caretX : nullptr);
    if (caret) {
        Color c = caretColor_;
        cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                              (c & 0xFF) / 255.0, 1.0);
        // The caret is one unit wide and 3 shorter at top and bottom: a text area 24 high gives a
        // bar of 18. Areas lower than 6 give a height of 0 instead of a negative one.
        cairo_rectangle(cr, caretX, r.top + 3, 1, std::max(0, r.Height() - 6));
        cairo_fill(cr);
    }
    PaintBorder(cr);
}

void Edit::Edited() {
    Invalidate();
    SendNotify(L"textchanged");
}

void Edit::DoEvent(const ControlEvent& event) {
    switch (event.type) {
        case ControlEvent::kChar:
            // Control characters are refused here; Return, Backspace and Delete are handled as
            // key-down events instead. With maxChar_ at 5, a sixth character is dropped without a
            // notification.
            if (readOnly_ || event.ch < 0x20 || event.ch == 0x7F ||
                static_cast<int>(text_.size()) >= maxChar_) {
                return;
            }
            // Where wchar_t has two bytes, such a character would need two units, but the insert
            // below adds exactly one.
            if (event.ch > 0xFFFF && sizeof(wchar_t) == 2) {
                return;
            }
            text_.insert(caret_, 1, static_cast<wchar_t>(event.ch));
            ++caret_;
            Edited();
            break;
        case ControlEvent::kKeyDown:
            // Return and the caret keys also work when the text is read-only; only the erasing
            // keys test readOnly_.
            if (event.key == VK_RETURN) {
                SendNotify(L"return");
            } else if (event.key == VK_LEFT) {
                caret_ = caret_ > 0 ? caret_ - 1 : 0;
                Invalidate();
            } else if (event.key == VK_RIGHT) {
                caret_ = std::min(caret_ + 1, text_.size());
                Invalidate();
            } else if (event.key == VK_HOME) {
                caret_ = 0;
                Invalidate();
            } else if (event.key == VK_END) {
                caret_ = text_.size();
                Invalidate();
            } else if (event.key == VK_BACK && !readOnly_ && caret_ > 0) {
                // The caret steps back first, so the character before it is erased: "abc" with the
                // caret at 2 becomes "ac" with the caret at 1. Delete below erases at the caret
                // and leaves it in place.
                text_.erase(--caret_, 1);
                Edited();
            } else if (event.key == VK_DELETE && !readOnly_ && caret_ < text_.size()) {
                text_.erase(caret_, 1);
                Edited();
            }
            break;
        default:
            Label::DoEvent(event);
    }
}

// ---------------------------------------------------------------- Progress

int Progress::GetMinValue() const {
    return OnUi([&] { return minValue_; });
}
int Progress::GetMaxValue() const {
    return OnUi([&] { return maxValue_; });
}
int Progress::GetValue() const {
    return OnUi([&] { return value_; });
}

void Progress::SetMinValue(int value) {
    OnUi([&] {
        minValue_ = value;
        // Raising the minimum pulls the value up with it: a value of 5 becomes 10 when the minimum
        // is set to 10.
        value_ = std::max(value_, minValue_);
        Invalidate();
    });
}

void Progress::SetMaxValue(int value) {
    OnUi([&] {
        maxValue_ = value;
        value_ = std::min(value_, maxValue_);
        Invalidate();
    });
}

void Progress::SetValue(int value) {
    OnUi([&] {
        // std::clamp needs a lower bound no greater than the upper one, hence the inner max. With
        // minimum 10 and maximum 5, every value becomes 10. The range in force now counts: 150
        // against a maximum of 100 is stored as 100, and raising the maximum later does not bring
        // 150 back.
        int v = std::clamp(value, minValue_, std::max(minValue_, maxValue_));
        if (v == value_) {
            return;
        }
        value_ = v;
        Invalidate();
    });
}

void Progress::SetForeImage(std::wstring_view image) {
    OnUi([&] {
        foreImage_ = image;
        Invalidate();
    });
}

void Progress::SetForeColor(Color color) {
    OnUi([&] {
        foreColor_ = color;
        Invalidate();
    });
}

void Progress::SetAttribute(std::wstring_view name, std::wstring_view value) {
    OnUi([&] {
        if (name == L"min") {
            SetMinValue(parse::Int(value));
        } else if (name == L"max") {
            SetMaxValue(parse::Int(value, 100));
        } else if (name == L"value") {
            SetValue(parse::Int(value));
        } else if (name == L"foreimage") {
            SetForeImage(value);
        } else if (name == L"forecolor") {
            if (auto c = ParseColor(value)) {
                SetForeColor(*c);
            }
        } else if (name == L"hor") {
            horizontal_ = ParseBool(value);
            Invalidate();
        } else {
            Label::SetAttribute(name, value);
        }
    });
}

void Progress::DoPaint(cairo_t* cr, const Rect& dirty) {
    if (pos_.Intersect(dirty).IsEmpty()) {
        return;
    }
    PaintBackground(cr);
    int range = maxValue_ - minValue_;
    if (range > 0 && value_ > minValue_) {
        Rect fill = pos_;
        if (horizontal_) {
            fill.right = pos_.left + static_cast<int>(static_cast<long long>(pos_.Width()) *
                                                      (value_ - minValue_) / range);
        } else {
            fill.top = pos_.bottom - static_cast<int>(static_cast<long long>(pos_.Height()) *
                                                      (value_ - minValue_) / range);
        }
        if (!fill.IsEmpty()) {
            if (foreColor_ >> 24) {
                Color c = foreColor_;
                cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                      (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
                cairo_rectangle(cr, fill.left, fill.top, fill.Width(), fill.Height());
                cairo_fill(cr);
            }
            if (!foreImage_.empty()) {
                // The fore image is laid over the whole bar and shows as far as the value.
                cairo_save(cr);
                cairo_rectangle(cr, fill.left, fill.top, fill.Width(), fill.Height());
                cairo_clip(cr);
                PaintImage(cr, foreImage_, pos_);
                cairo_restore(cr);
            }
        }
    }
    PaintText(cr, pos_);
    PaintBorder(cr);
}

}  // namespace ui

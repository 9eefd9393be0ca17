// Text drawing with pango for the controls (internal to the toolkit).
#pragma once

#include <cairo.h>

#include <string>
#include <string_view>

#include "platform/ui/PaintManager.h"
#include "platform/ui/Types.h"

namespace ui::text {

// The toolkit's rich text ({c #RRGGBB}...{/c}) as pango markup; everything else is
// escaped, and an unknown or unclosed tag stays as plain text. A run with no colour
// ({c }...{/c}, what a text gets when its colour value is empty) keeps the text's colour.
[[nodiscard]] std::string ToPangoMarkup(std::wstring_view text);

struct Style {
    FontSpec font;
    Color color = 0xFF000000;
    unsigned align = 0;  // TextAlign bits of Controls.h
    bool markup = false;
    bool multiLine = false;
};

// Where drawn text landed: its ink, its logical box (the advance of its glyphs across,
// the line heights down), and whether the line was cut short with an ellipsis.
struct Drawn {
    Rect ink;
    Rect logical;
    bool ellipsized = false;
};

// Draws text inside rc. Left and right mean the physical sides also for right-to-left
// text. Returns the x of the character boundary at caretIndex (when not null).
Drawn Draw(cairo_t* cr, const Rect& rc, std::wstring_view text, const Style& style,
           const std::size_t* caretIndex = nullptr, int* caretX = nullptr);

// The size text takes on one line.
[[nodiscard]] Size Measure(std::wstring_view text, const Style& style);

}  // namespace ui::text

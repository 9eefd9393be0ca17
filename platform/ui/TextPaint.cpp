#include "platform/ui/TextPaint.h"

#include <pango/pangocairo.h>

#include <memory>

#include "platform/ui/Controls.h"
#include "platform/ui/Parse.h"
#include "platform/ui/Skin.h"

namespace ui::text {
namespace {

// Escapes byte by byte after the conversion, which works for UTF-8 because no byte of a multi-byte
// sequence equals one of these ASCII characters.
void AppendEscaped(std::string& out, std::wstring_view text) {
    std::string utf = parse::Narrow(text);
    for (char c : utf) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
}

struct LayoutDeleter {
    void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

// Cairo wants each channel as 0 to 1 and not premultiplied: 0x80FF0000 becomes red 1.0, green 0,
// blue 0, alpha 128/255.
void SetSource(cairo_t* cr, Color c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                          (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

LayoutPtr MakeLayout(cairo_t* cr, std::wstring_view text, const Style& style) {
    LayoutPtr layout(pango_cairo_create_layout(cr));
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, style.font.family.c_str());
    // An absolute size is in device units, not points, scaled by PANGO_SCALE (1024): 12 pixels
    // become 12288.
    pango_font_description_set_absolute_size(desc, style.font.pixelSize * PANGO_SCALE);
    pango_font_description_set_weight(desc,
                                      style.font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(desc,
                                     style.font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout.get(), desc);
    pango_font_description_free(desc);
    if (style.font.underline) {
        PangoAttrList* attrs = pango_attr_list_new();
        // The list takes over the attribute, while the layout takes its own reference to the list,
        // so only the list is released here.
        pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        pango_layout_set_attributes(layout.get(), attrs);
        pango_attr_list_unref(attrs);
    }
    if (style.markup) {
        std::string markup = ToPangoMarkup(text);
        pango_layout_set_markup(layout.get(), markup.c_str(), static_cast<int>(markup.size()));
    } else {
        std::string utf = parse::Narrow(text);
        pango_layout_set_text(layout.get(), utf.c_str(), static_cast<int>(utf.size()));
    }
    return layout;
}

cairo_t* MeasureContext() {
    static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    thread_local cairo_t* cr = cairo_create(surface);
    return cr;
}

}  // namespace

std::string ToPangoMarkup(std::wstring_view text) {
    std::string out;
    int open = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == L'{') {
            // {c #RRGGBB}
            if (text.substr(i).starts_with(L"{c ")) {
                std::size_t close = text.find(L'}', i);
                if (close != std::wstring_view::npos) {
                    std::wstring_view colour = text.substr(i + 3, close - i - 3);
                    while (!colour.empty() && colour.front() == L' ') {
                        colour.remove_prefix(1);
                    }
                    while (!colour.empty() && colour.back() == L' ') {
                        colour.remove_suffix(1);
                    }
                    if (colour.empty()) {
                        out += "<span>";
                        ++open;
                        i = close + 1;
                        continue;
                    }
                    auto value = ParseColor(colour);
                    if (value) {
                        char buf[16];
                        std::snprintf(buf, sizeof buf, "#%06X", *value & 0xFFFFFFu);
                        out += "<span foreground=\"";
                        out += buf;
                        out += "\">";
                        ++open;
                        i = close + 1;
                        continue;
                    }
                }
            } else if (text.substr(i).starts_with(L"{/c}") && open > 0) {
                out += "</span>";
                --open;
                i += 4;
                continue;
            }
        }
        std::size_t next = text.find(L'{', i + 1);
        if (next == std::wstring_view::npos) {
            next = text.size();
        }
        AppendEscaped(out, text.substr(i, next - i));
        i = next;
    }
    while (open-- > 0) {
        out += "</span>";
    }
    return out;
}

Drawn Draw(cairo_t* cr, const Rect& rc, std::wstring_view text, const Style& style,
           const std::size_t* caretIndex, int* caretX) {
    Drawn drawn;
    if (rc.IsEmpty()) {
        drawn.ellipsized = !text.empty();
        return drawn;
    }
    LayoutPtr layout = MakeLayout(cr, text, style);
    PangoLayout* l = layout.get();
    pango_layout_set_width(l, rc.Width() * PANGO_SCALE);
    if (style.multiLine) {
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    } else {
        pango_layout_set_single_paragraph_mode(l, TRUE);
        if (!caretIndex) {
            pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
        }
    }
    // Pango swaps left and right for a right-to-left paragraph; the skin means sides.
    bool rtl = pango_layout_get_direction(l, 0) == PANGO_DIRECTION_RTL;
    PangoAlignment align = PANGO_ALIGN_LEFT;
    if (style.align & kAlignCenter) {
        align = PANGO_ALIGN_CENTER;
    } else if (style.align & kAlignRight) {
        align = rtl ? PANGO_ALIGN_LEFT : PANGO_ALIGN_RIGHT;
    } else {
        align = rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
    }
    pango_layout_set_alignment(l, align);

    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(l, &ink, &logical);
    const int height = logical.height;
    int y = rc.top;
    if (style.align & kAlignVCenter) {
        y = rc.top + (rc.Height() - height) / 2;
    } else if (style.align & kAlignBottom) {
        y = rc.bottom - height;
    }
    cairo_save(cr);
    cairo_rectangle(cr, rc.left, rc.top, rc.Width(), rc.Height());
    cairo_clip(cr);
    SetSource(cr, style.color);
    cairo_move_to(cr, rc.left, y);
    pango_cairo_show_layout(cr, l);
    cairo_restore(cr);
    drawn.ink = {rc.left + ink.x, y + ink.y, rc.left + ink.x + ink.width, y + ink.y + ink.height};
    drawn.logical = {rc.left + logical.x, y + logical.y, rc.left + logical.x + logical.width,
                     y + logical.y + logical.height};
    drawn.ellipsized = pango_layout_is_ellipsized(l);

    if (caretIndex && caretX) {
        std::string before = parse::Narrow(text.substr(0, std::min(*caretIndex, text.size())));
        PangoRectangle pos;
        pango_layout_index_to_pos(l, static_cast<int>(before.size()), &pos);
        *caretX = rc.left + PANGO_PIXELS(pos.x);
    }
    return drawn;
}

// With no width set, text is neither wrapped nor shortened, whatever multiLine says.
Size Measure(std::wstring_view text, const Style& style) {
    LayoutPtr layout = MakeLayout(MeasureContext(), text, style);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout.get(), &width, &height);
    return {width, height};
}

}  // namespace ui::text

// Draws the images of the downloader's skin with cairo. The PNGs are committed under
// resources/skin/img; run this after changing a drawing:
//   skinart <resources/skin>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// The output folder, set once in main before the first Save, which puts it in front of every image
// name.
std::string g_out;

// Channels run from 0 to 1, the range cairo takes.
struct Rgb {
    double r, g, b;
};

// Takes 0xRRGGBB. 0x2F6BFF gives 47/255, 107/255 and 255/255, about 0.18, 0.42 and 1. The divisor
// is a double because integer division would turn nearly every channel into 0.
constexpr Rgb Hex(unsigned v) {
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// The palette: a calm blue for action, greys for structure.
constexpr Rgb kBlue = Hex(0x2F6BFF);
// In both blue and green, normal buttons run from the light step to the plain one and pushed
// buttons from the plain step to the dark one.
constexpr Rgb kBlueDark = Hex(0x1D4ED8);
constexpr Rgb kBlueLight = Hex(0x4F86FF);
constexpr Rgb kCyan = Hex(0x22C1EE);
constexpr Rgb kGreen = Hex(0x16A34A);
constexpr Rgb kGreenLight = Hex(0x22C55E);
constexpr Rgb kGreenDark = Hex(0x15803D);
constexpr Rgb kGrey = Hex(0xC9CFD8);
constexpr Rgb kLine = Hex(0xD0D6DE);
constexpr Rgb kTrack = Hex(0xE6E9EF);
constexpr Rgb kInk = Hex(0x5B6573);
constexpr Rgb kWhite = Hex(0xFFFFFF);

// The surface starts fully transparent, so whatever draw leaves uncovered is see-through in the
// PNG. A failed write is reported and the run goes on with the next image. The folders in the name
// must already exist.
void Save(const std::string& name, int w, int h, const std::function<void(cairo_t*)>& draw) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    draw(cr);
    // The context goes first; the surface has its own reference and lives until the PNG is
    // written.
    cairo_destroy(cr);
    std::string path = g_out + "/" + name;
    if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    }
    cairo_surface_destroy(s);
}

void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    // Without a new sub-path, cairo would draw a line from any current point to the first arc.
    cairo_new_sub_path(cr);
    // Angles grow clockwise because y points down: the arcs go top right, bottom right, bottom
    // left, top left, and cairo joins them with the straight sides.
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Replaces the current source, gradients included, and stays in force until the next source is
// set.
void Set(cairo_t* cr, Rgb c, double a = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, a);
}

// y0 and y1 are canvas coordinates, not relative to the shape, so callers pass the top and bottom
// of what they fill. Beyond them the end colours simply continue.
void VerticalGradient(cairo_t* cr, double y0, double y1, Rgb top, Rgb bottom, double a0 = 1.0,
                      double a1 = 1.0) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgba(p, 0, top.r, top.g, top.b, a0);
    cairo_pattern_add_color_stop_rgba(p, 1, bottom.r, bottom.g, bottom.b, a1);
    cairo_set_source(cr, p);
    // The context holds its own reference to the pattern, so it can be released here, before the
    // caller fills.
    cairo_pattern_destroy(p);
}

void HorizontalGradient(cairo_t* cr, double x0, double x1, Rgb left, Rgb right) {
    cairo_pattern_t* p = cairo_pattern_create_linear(x0, 0, x1, 0);
    cairo_pattern_add_color_stop_rgb(p, 0, left.r, left.g, left.b);
    cairo_pattern_add_color_stop_rgb(p, 1, right.r, right.g, right.b);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
}

// A pill-shaped button with a soft shadow.
void Pill(const std::string& name, int w, int h, Rgb top, Rgb bottom, bool shadow) {
    Save(name, w, h, [&](cairo_t* cr) {
        // Half the pill's height, so the ends are full half circles: h = 52 gives a pill 46 high
        // with r = 23.
        double r = (h - 6) / 2.0;
        if (shadow) {
            // Three faint layers add up to a soft edge, the widest first. Moving x by i/2 while
            // widening by i keeps each one centred: for i = 3 and w = 240 it runs from 1.5 to
            // 238.5. The lowest reaches y = 51.1 of 52, so the shadow is not cut off.
            for (int i = 3; i >= 1; --i) {
                RoundRect(cr, 3 - i * 0.5, 4 - i * 0.3 + i, w - 6 + i, h - 7, r);
                Set(cr, Hex(0x1D4ED8), 0.05);
                cairo_fill(cr);
            }
        }
        RoundRect(cr, 3, 2, w - 6, h - 6, r);
        // The gradient covers exactly the pill, from y = 2 down to h - 4. It is painted after the
        // shadow and hides all but the rim of it.
        VerticalGradient(cr, 2, h - 4, top, bottom);
        cairo_fill(cr);
    });
}

void OutlineButton(const std::string& name, int w, int h, Rgb fill, Rgb border) {
    Save(name, w, h, [&](cairo_t* cr) {
        // The half-pixel inset centres the 1-wide border on a pixel row, so it fills that row
        // instead of blurring over two.
        RoundRect(cr, 0.5, 0.5, w - 1, h - 1, 5);
        Set(cr, fill);
        // A plain fill would clear the path and leave nothing for the border stroke.
        cairo_fill_preserve(cr);
        Set(cr, border);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    });
}

void CheckBoxImage(const std::string& name, bool checked, bool hot) {
    Save(name, 16, 16, [&](cairo_t* cr) {
        RoundRect(cr, 1, 1, 14, 14, 3.5);
        // Hot changes the fill of a checked box, but only the border of an unchecked one.
        if (checked) {
            Set(cr, hot ? kBlueLight : kBlue);
            // Filling clears the box path, so the tick below is stroked without outlining the box.
            cairo_fill(cr);
            cairo_set_line_width(cr, 2);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_move_to(cr, 4.5, 8.2);
            cairo_line_to(cr, 7, 10.7);
            cairo_line_to(cr, 11.6, 5.6);
            Set(cr, kWhite);
            cairo_stroke(cr);
        } else {
            Set(cr, kWhite);
            cairo_fill_preserve(cr);
            Set(cr, hot ? kBlue : Hex(0xA8B1BD));
            cairo_set_line_width(cr, 1.3);
            cairo_stroke(cr);
        }
    });
}

void Chevron(const std::string& name, bool up, Rgb color) {
    Save(name, 12, 12, [&](cairo_t* cr) {
        cairo_set_line_width(cr, 1.6);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        if (up) {
            // Smaller y is higher, so the tip at 4.5 between ends at 8 points up. Both directions
            // use the same bounds, so swapping the images does not shift the glyph.
            cairo_move_to(cr, 2.5, 8);
            cairo_line_to(cr, 6, 4.5);
            cairo_line_to(cr, 9.5, 8);
        } else {
            cairo_move_to(cr, 2.5, 4.5);
            cairo_line_to(cr, 6, 8);
            cairo_line_to(cr, 9.5, 4.5);
        }
        Set(cr, color);
        cairo_stroke(cr);
    });
}

// Caption buttons: a glyph, on a round plate when hot.
void CaptionButton(const std::string& name, bool close, Rgb glyph, Rgb plate, double plateAlpha) {
    Save(name, 28, 28, [&](cairo_t* cr) {
        // With alpha 0 the plate is skipped and its colour has no effect, which is why the normal
        // states can pass just any colour.
        if (plateAlpha > 0) {
            cairo_arc(cr, 14, 14, 13, 0, 2 * M_PI);
            Set(cr, plate, plateAlpha);
            cairo_fill(cr);
        }
        cairo_set_line_width(cr, 1.6);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        // Set after the plate is filled, since the plate's colour would otherwise still be the
        // source for the strokes.
        Set(cr, glyph);
        if (close) {
            cairo_move_to(cr, 9.5, 9.5);
            cairo_line_to(cr, 18.5, 18.5);
            // A second move starts a separate line in the same path, so the single stroke below
            // paints both diagonals.
            cairo_move_to(cr, 18.5, 9.5);
            cairo_line_to(cr, 9.5, 18.5);
        } else {
            cairo_move_to(cr, 9, 14);
            cairo_line_to(cr, 19, 14);
        }
        cairo_stroke(cr);
    });
}

void Dot(const std::string& name, bool selected) {
    Save(name, 10, 10, [&](cairo_t* cr) {
        // An unselected dot is both smaller and fainter; the canvas stays 10 by 10, so the centres
        // line up.
        cairo_arc(cr, 5, 5, selected ? 4 : 3.5, 0, 2 * M_PI);
        Set(cr, kWhite, selected ? 1.0 : 0.55);
        cairo_fill(cr);
    });
}

// The mark: a rounded tile with an arrow going down into a tray.
void Mark(cairo_t* cr, double size) {
    // All coordinates below are for an 88-unit square. A size of 128 scales them by about 1.45,
    // line widths included.
    double s = size / 88.0;
    // Paired with the restore at the end, so the scale and the line settings do not leak into the
    // caller's drawing.
    cairo_save(cr);
    cairo_scale(cr, s, s);
    RoundRect(cr, 4, 4, 80, 80, 22);
    // Runs from corner to corner of the tile, which spans 4 to 84 both ways.
    cairo_pattern_t* p = cairo_pattern_create_linear(4, 4, 84, 84);
    cairo_pattern_add_color_stop_rgb(p, 0, kCyan.r, kCyan.g, kCyan.b);
    cairo_pattern_add_color_stop_rgb(p, 0.55, kBlue.r, kBlue.g, kBlue.b);
    cairo_pattern_add_color_stop_rgb(p, 1, kBlueDark.r, kBlueDark.g, kBlueDark.b);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
    // A soft highlight across the top.
    RoundRect(cr, 4, 4, 80, 40, 22);
    // Fades from 0.18 to nothing at y = 44, where the highlight shape ends, so its lower edge does
    // not show.
    VerticalGradient(cr, 4, 44, kWhite, kWhite, 0.18, 0.0);
    cairo_fill(cr);
    Set(cr, kWhite);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 7);
    // The shaft stops at 50, just short of the arrow tip at 52, and its round cap merges into the
    // head.
    cairo_move_to(cr, 44, 22);
    cairo_line_to(cr, 44, 50);
    cairo_stroke(cr);
    cairo_move_to(cr, 31, 39);
    cairo_line_to(cr, 44, 52);
    cairo_line_to(cr, 57, 39);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 6);
    cairo_move_to(cr, 24, 56);
    cairo_line_to(cr, 24, 64);
    cairo_line_to(cr, 64, 64);
    cairo_line_to(cr, 64, 56);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void Backgrounds() {
    // Kept as a function because the right-to-left image replays it through a mirrored transform.
    auto home = [](cairo_t* cr) {
        Set(cr, kWhite);
        cairo_paint(cr);
        // Ends in white at 230, the colour already painted underneath, so the rectangle's lower
        // edge leaves no seam.
        VerticalGradient(cr, 0, 230, Hex(0xEAF1FF), kWhite);
        cairo_rectangle(cr, 0, 0, 650, 230);
        cairo_fill(cr);
        // Quiet rings in the corners.
        cairo_set_line_width(cr, 1.2);
        // The rings fade as they grow: the blue radii go from 70 to 172 while alpha drops from
        // 0.07 to 0.034. Stroking clears the path, so no line connects one ring to the next.
        for (int i = 0; i < 4; ++i) {
            cairo_arc(cr, 600, -20, 70 + i * 34, 0, 2 * M_PI);
            Set(cr, kBlue, 0.07 - i * 0.012);
            cairo_stroke(cr);
            cairo_arc(cr, 40, 250, 50 + i * 30, 0, 2 * M_PI);
            Set(cr, kCyan, 0.06 - i * 0.012);
            cairo_stroke(cr);
        }
    };
    Save("img/bg_home.png", 650, 360, home);
    // Mirrored for a right-to-left window.
    Save("img/bg_home_rtl.png", 650, 360, [&](cairo_t* cr) {
        // Together these map x to 650 - x, so the ring centre at 600 lands at 50. The translation
        // must come first; after the flip it would push the picture off the canvas.
        cairo_translate(cr, 650, 0);
        cairo_scale(cr, -1, 1);
        home(cr);
    });
    Save("img/default.png", 650, 250, [](cairo_t* cr) {
        cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 650, 250);
        cairo_pattern_add_color_stop_rgb(p, 0, 0.118, 0.251, 0.686);
        cairo_pattern_add_color_stop_rgb(p, 0.6, kBlue.r, kBlue.g, kBlue.b);
        cairo_pattern_add_color_stop_rgb(p, 1, kCyan.r, kCyan.g, kCyan.b);
        cairo_set_source(cr, p);
        cairo_paint(cr);
        cairo_pattern_destroy(p);
        // Flowing bands.
        for (int i = 0; i < 5; ++i) {
            // Each band starts 18 lower and is filled down to the bottom edge, so the layers add
            // up. Where all five overlap, white covers about 23 percent.
            double y = 150 + i * 18;
            cairo_move_to(cr, 0, y);
            cairo_curve_to(cr, 180, y - 70, 420, y + 60, 650, y - 40);
            cairo_line_to(cr, 650, 250);
            cairo_line_to(cr, 0, 250);
            cairo_close_path(cr);
            Set(cr, kWhite, 0.05);
            cairo_fill(cr);
        }
        for (int i = 0; i < 3; ++i) {
            cairo_arc(cr, 520, 60, 40 + i * 36, 0, 2 * M_PI);
            Set(cr, kWhite, 0.08);
            cairo_set_line_width(cr, 1.5);
            cairo_stroke(cr);
        }
        // Centres the 88-unit mark: (650 - 88) / 2 = 281 and (250 - 88) / 2 = 81.
        cairo_translate(cr, 281, 81);
        Mark(cr, 88);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: skinart <skin folder>\n");
        return 2;
    }
    // Has to come before any drawing, because Save builds its paths from it. An img folder must
    // already exist below it.
    g_out = argv[1];
    Backgrounds();
    Save("img/logo.png", 88, 88, [](cairo_t* cr) { Mark(cr, 88); });
    Save("icon.png", 128, 128, [](cairo_t* cr) { Mark(cr, 128); });
    Pill("img/btn_install_normal.png", 240, 52, kBlueLight, kBlue, true);
    Pill("img/btn_install_hot.png", 240, 52, Hex(0x6A99FF), kBlueLight, true);
    // Pushed and disabled states have no shadow, so the button looks flat, while the pill keeps
    // its place and size.
    Pill("img/btn_install_pushed.png", 240, 52, kBlue, kBlueDark, false);
    Pill("img/btn_install_disabled.png", 240, 52, Hex(0xD5DAE1), kGrey, false);
    Pill("img/btn_start_normal.png", 240, 52, kGreenLight, kGreen, true);
    Pill("img/btn_start_hot.png", 240, 52, Hex(0x4ADE80), kGreenLight, true);
    Pill("img/btn_start_pushed.png", 240, 52, kGreen, kGreenDark, false);
    OutlineButton("img/btn_browse_normal.png", 96, 30, kWhite, kLine);
    OutlineButton("img/btn_browse_hot.png", 96, 30, Hex(0xF1F5FF), kBlue);
    OutlineButton("img/btn_browse_pushed.png", 96, 30, Hex(0xE3ECFF), kBlueDark);
    OutlineButton("img/btn_hide_normal.png", 90, 30, kWhite, kLine);
    OutlineButton("img/btn_hide_hot.png", 90, 30, Hex(0xF1F5FF), kBlue);
    CheckBoxImage("img/chk_normal.png", false, false);
    CheckBoxImage("img/chk_hot.png", false, true);
    CheckBoxImage("img/chk_selected.png", true, false);
    CheckBoxImage("img/chk_selected_hot.png", true, true);
    Chevron("img/fold_down.png", false, kInk);
    Chevron("img/fold_up.png", true, kInk);
    CaptionButton("img/btn_min_normal.png", false, kInk, kWhite, 0);
    CaptionButton("img/btn_min_hot.png", false, Hex(0x1F2933), Hex(0x1F2933), 0.08);
    CaptionButton("img/btn_close_normal.png", true, kInk, kWhite, 0);
    CaptionButton("img/btn_close_hot.png", true, kWhite, Hex(0xE5484D), 1.0);
    CaptionButton("img/btn_min_light.png", false, kWhite, kWhite, 0);
    CaptionButton("img/btn_min_light_hot.png", false, kWhite, kWhite, 0.2);
    CaptionButton("img/btn_close_light.png", true, kWhite, kWhite, 0);
    // Same arguments as btn_close_hot, so the two images come out identical; change the colours in
    // both places.
    CaptionButton("img/btn_close_light_hot.png", true, kWhite, Hex(0xE5484D), 1.0);
    Dot("img/dot_normal.png", false);
    Dot("img/dot_selected.png", true);
    Save("img/progress_bg.png", 602, 8, [](cairo_t* cr) {
        // Radius 4 is half the height, which rounds the ends fully. The front images use the same
        // shape, so they cover this track exactly.
        RoundRect(cr, 0, 0, 602, 8, 4);
        Set(cr, kTrack);
        cairo_fill(cr);
    });
    Save("img/progress_fore.png", 602, 8, [](cairo_t* cr) {
        RoundRect(cr, 0, 0, 602, 8, 4);
        HorizontalGradient(cr, 0, 602, kBlue, kCyan);
        cairo_fill(cr);
    });
    // The right-to-left bar fills from the right: its gradient runs the other way.
    Save("img/progress_fore_rtl.png", 602, 8, [](cairo_t* cr) {
        RoundRect(cr, 0, 0, 602, 8, 4);
        // The colours are swapped instead of mirroring the canvas, since the bar's shape is
        // symmetric. Blue sits at the right end, where filling begins.
        HorizontalGradient(cr, 0, 602, kCyan, kBlue);
        cairo_fill(cr);
    });
    return 0;
}

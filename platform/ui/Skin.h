// Where a skin's files come from (a zip in memory or a folder) and the markup reader that
// builds the control tree from them.
//
// Markup: a root <Window> with size="w,h", mininfo="w,h", caption="l,t,r,b" (the area
// that drags the window; bottom counts from the top), bkcolor, bkimage; inside it
// <Font id= name= size= bold= italic= underline= default=>, <Default class="Button"
// attr=... > (attributes every control of that class starts with), <Include source=
// "file.xml"/> (the elements of that file's root take its place; attributes on the
// Include are set on the included file's first control), and the control tree:
// VerticalLayout, HorizontalLayout, TabLayout, Container, Control, Label, Text, Button,
// Option, CheckBox, Edit, Progress. Attributes of every control: name, text, tooltip,
// width, height, minwidth, minheight, maxwidth, maxheight, pos="l,t,r,b" (float only),
// float, padding="l,t,r,b", visible, enabled, mouse, bkcolor="#RRGGBB" or "#AARRGGBB",
// bordercolor, bordersize, bkimage; any other attribute is kept as a custom attribute.
// An image value is a skin path or file='path' source='l,t,r,b' dest='l,t,r,b' (the pair
// form only when it begins with one of these keys; '' inside a quoted value is one ').
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class Control;
class PaintManager;

class SkinArchive {
public:
    virtual ~SkinArchive() = default;

    // A zip held in memory (the bytes are copied); nothing when it is not a zip.
    [[nodiscard]] static std::shared_ptr<SkinArchive> FromZipMemory(
        std::span<const std::uint8_t> bytes);
    // Loose files under folder.
    [[nodiscard]] static std::shared_ptr<SkinArchive> FromFolder(const std::wstring& folder);

    // The bytes of the file at path (separators '/' or '\', no leading '/').
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> Read(
        std::string_view path) const = 0;
};

// Builds the control tree of file from archive into manager (fonts, defaults and window
// attributes land in the manager). Null with a reason in error when the file is missing
// or not well formed.
[[nodiscard]] std::unique_ptr<Control> BuildSkin(PaintManager& manager,
                                                 std::shared_ptr<SkinArchive> archive,
                                                 std::string_view file, std::string* error);

// A control of the markup's class name, or null for an unknown name.
[[nodiscard]] std::unique_ptr<Control> CreateControl(std::wstring_view className);

// Attribute parsers shared by the controls.
[[nodiscard]] std::optional<std::uint32_t> ParseColor(std::wstring_view text);
[[nodiscard]] bool ParseBool(std::wstring_view text);

// The image value file='path' for any file path, quotes in it doubled.
[[nodiscard]] std::wstring ImageFileValue(std::wstring_view path);

}  // namespace ui

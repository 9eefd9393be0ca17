// Attribute value parsers of the markup (internal to the toolkit).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/Types.h"

namespace ui::parse {

[[nodiscard]] int Int(std::wstring_view text, int fallback = 0);
// "l,t,r,b"; missing numbers are 0.
[[nodiscard]] Rect RectOf(std::wstring_view text);
// "cx,cy".
[[nodiscard]] Size SizeOf(std::wstring_view text);
[[nodiscard]] std::string Narrow(std::wstring_view text);
[[nodiscard]] std::wstring Wide(std::string_view text);

// An image attribute: a plain path, or file='...' source='l,t,r,b' dest='l,t,r,b'.
struct ImageRef {
    std::wstring file;
    std::optional<Rect> source;
    std::optional<Rect> dest;
};
[[nodiscard]] ImageRef Image(std::wstring_view text);

}  // namespace ui::parse

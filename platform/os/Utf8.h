// UTF-8 to and from wide text, and the native form of file names.
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

// Code points that UTF-8 cannot carry (surrogates, values past U+10FFFF) become U+FFFD,
// except the escapes U+DC80..U+DCFF that FromNativePath makes, which give back their byte.
[[nodiscard]] std::string Encode(std::wstring_view text, bool restoreEscapedBytes = false);

// Invalid sequences become U+FFFD, or with escapeInvalidBytes each bad byte b becomes
// U+DC00 + b, so that any byte string survives a round trip.
[[nodiscard]] std::wstring Decode(std::string_view bytes, bool escapeInvalidBytes = false);

}  // namespace utf8

namespace pathconv {

// File names are bytes on Linux; the program holds them as wide text. UTF-8 with
// escaped invalid bytes makes the mapping lossless both ways.
[[nodiscard]] inline std::string ToNative(std::wstring_view path) {
    return utf8::Encode(path, true);
}
[[nodiscard]] inline std::wstring FromNative(std::string_view path) {
    return utf8::Decode(path, true);
}

}  // namespace pathconv

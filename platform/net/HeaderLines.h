// Header text that a caller hands to either kit, and the rule by which a line joins the
// lines of a request. WinHTTP and WinINet agree on the modifier values and error numbers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/net/HttpEngine.h"

namespace netkit {

inline constexpr uint32_t ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
inline constexpr uint32_t ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr uint32_t ADDREQ_FLAG_REPLACE = 0x80000000;

inline constexpr uint32_t ERROR_HEADER_NOT_FOUND = 12150;
inline constexpr uint32_t ERROR_INVALID_HEADER = 12153;
inline constexpr uint32_t ERROR_HEADER_ALREADY_EXISTS = 12155;

// Splits text into "Name: value" lines (CR LF or a bare LF apart, empty lines skipped);
// false when a line is not one.
[[nodiscard]] bool ParseHeaderLines(std::string_view text, std::vector<Header>& out);

// Joins `header` to `headers` as the modifiers say: REPLACE changes the line of that name
// (an empty value removes it), adding it only with ADD; ADD_IF_NEW refuses a name that is
// there; otherwise the line is appended. False with the last error set when refused.
bool ApplyHeader(std::vector<Header>& headers, Header header, uint32_t modifiers);

}  // namespace netkit

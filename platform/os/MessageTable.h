// Message tables of the network modules, in place of FormatMessage with a module
// source: the texts of the error numbers the network kits report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace msgtable {

struct Table;
using Module = const Table*;

// "wininet.dll" or "winhttp.dll" (any case); null for any other name.
[[nodiscard]] Module GetModule(std::string_view name);

// The text for `code` in the module's table only (no system fallback), ending with a line
// break as stored; empty for a null module or a code the table does not hold, or when
// the text does not fit `bufferSize` bytes with its terminator.
[[nodiscard]] std::optional<std::string> Format(Module module, std::uint32_t code,
                                                std::size_t bufferSize = 260);

}  // namespace msgtable

// A reader for bencoded data (integers, strings, lists and dictionaries), as the resume
// record is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bencode {

struct Value {
    enum class Type { Integer, String, List, Dictionary };

    Type type = Type::Integer;
    int64_t integer = 0;
    std::string string;
    std::vector<Value> list;
    std::vector<std::pair<std::string, Value>> dictionary;  // in the order read

    // The value under `key` in a dictionary (the first when a key repeats); null when this
    // is no dictionary or lacks the key.
    [[nodiscard]] const Value* Find(std::string_view key) const;
};

// Containers may nest fewer than this many levels; deeper input counts as malformed.
inline constexpr int kMaxDepth = 100;

// Decodes the first value in `data` and ignores whatever follows it. Empty when the data
// does not begin with a well-formed value.
[[nodiscard]] std::optional<Value> DecodeFirst(std::string_view data);

}  // namespace bencode

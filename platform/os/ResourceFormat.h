// The layout of the resource blob that the build links into an executable:
//   "NVRSRC01", u32 count, then per entry u16 type length, type, u32 id,
//   u64 offset (from the blob's start), u64 size; then the data. Little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace resource {

struct Entry {
    std::string type;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
};

struct EntryView {
    std::string type;
    std::uint32_t id = 0;
    std::span<const std::uint8_t> data;
};

[[nodiscard]] std::vector<std::uint8_t> EncodeBlob(const std::vector<Entry>& entries);

// Empty when the bytes are not a well-formed blob; every view points into `blob`.
[[nodiscard]] std::optional<std::vector<EntryView>> DecodeBlob(std::span<const std::uint8_t> blob);

}  // namespace resource

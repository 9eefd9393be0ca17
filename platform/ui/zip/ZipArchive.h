// The window toolkit's zip reader: a standard zip archive (stored and deflated entries,
// zip64 included) read from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uizip {

struct ZipEntry {
    std::string name;    // as stored, with "/" separators
    bool isFolder;       // the name ends with "/"
    std::uint64_t size;  // uncompressed size in bytes
};

class ZipArchive {
public:
    // Empty when the bytes are not a zip archive. The bytes are copied.
    static std::optional<ZipArchive> OpenMemory(std::span<const std::uint8_t> bytes);

    // The entries in archive order.
    const std::vector<ZipEntry>& Entries() const;

    // The uncompressed bytes of the first entry named `name` (compared exactly); empty
    // when there is none or it cannot be decompressed whole (corrupt data, wrong CRC,
    // encrypted, a length other than the one recorded). Safe to call from several threads.
    std::optional<std::vector<std::uint8_t>> Read(std::string_view name) const;
    // The same for the entry at `index` in Entries(); entries of one name are told apart.
    // Memory running out for a huge entry raises std::bad_alloc.
    std::optional<std::vector<std::uint8_t>> Read(std::size_t index) const;

private:
    struct Data;
    explicit ZipArchive(std::shared_ptr<const Data> data);
    std::shared_ptr<const Data> data_;
};

}  // namespace uizip

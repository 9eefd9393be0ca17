/*
 * Writes and reads the resource blob. EncodeBlob puts a directory of entries first and their data
 * behind it; DecodeBlob walks the directory, checks bounds and returns views without copying the
 * data, so the blob must outlive them.
 */
#include "platform/os/ResourceFormat.h"

#include <cstring>

namespace resource {
namespace {

constexpr char kMagic[8] = {'N', 'V', 'R', 'S', 'R', 'C', '0', '1'};

// Lowest byte first: 41 in four bytes is 29 00 00 00 in hex.
void Put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// When too few bytes remain, `pos` and `v` stay as they were.
bool Get(std::span<const std::uint8_t> in, std::size_t& pos, int bytes, std::uint64_t& v) {
    if (pos + bytes > in.size())
        return false;
    v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= std::uint64_t{in[pos + i]} << (8 * i);
    pos += bytes;
    return true;
}

}  // namespace

std::vector<std::uint8_t> EncodeBlob(const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
    Put(out, entries.size(), 4);
    std::size_t header = out.size();
    // The directory's full size must be known before the first offset is written. One entry of
    // type "VERSION" takes 2 + 7 + 4 + 8 + 8 = 29 bytes, so its data starts at 12 + 29 = 41.
    for (const auto& e : entries)
        header += 2 + e.type.size() + 4 + 8 + 8;
    std::uint64_t offset = header;
    for (const auto& e : entries) {
        Put(out, e.type.size(), 2);
        out.insert(out.end(), e.type.begin(), e.type.end());
        Put(out, e.id, 4);
        Put(out, offset, 8);
        Put(out, e.data.size(), 8);
        offset += e.data.size();
    }
    // Must keep the entries' order, since the offsets were summed in it.
    for (const auto& e : entries)
        out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

std::optional<std::vector<EntryView>> DecodeBlob(std::span<const std::uint8_t> blob) {
    if (blob.size() < sizeof kMagic || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    std::size_t pos = sizeof kMagic;
    std::uint64_t count = 0;
    if (!Get(blob, pos, 4, count))
        return std::nullopt;
    std::vector<EntryView> views;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t typeLen = 0, id = 0, offset = 0, size = 0;
        if (!Get(blob, pos, 2, typeLen) || pos + typeLen > blob.size())
            return std::nullopt;
        EntryView v;
        v.type.assign(reinterpret_cast<const char*>(blob.data() + pos), typeLen);
        pos += typeLen;
        if (!Get(blob, pos, 4, id) || !Get(blob, pos, 8, offset) || !Get(blob, pos, 8, size)) {
            return std::nullopt;
        }
        // Written as a subtraction because offset + size could wrap around; the first test keeps
        // the difference from going below zero.
        if (offset > blob.size() || size > blob.size() - offset)
            return std::nullopt;
        v.id = static_cast<std::uint32_t>(id);
        v.data = blob.subspan(offset, size);
        views.push_back(std::move(v));
    }
    return views;
}

}  // namespace resource

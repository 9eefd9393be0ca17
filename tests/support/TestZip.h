// Zip archives made in memory for tests, with entries in exactly the order given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct ZipItem {
    std::string name;  // a name ending in "/" is a folder entry
    std::string content;
    bool deflate = true;  // false: stored
};

// The archive's bytes; empty when minizip refuses an entry.
std::vector<std::uint8_t> MakeZip(const std::vector<ZipItem>& items);

}  // namespace testsupport

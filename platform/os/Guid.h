// Fresh GUIDs in place of CoCreateGuid: random (version 4) GUIDs from the kernel's random
// source.
#pragma once

#include <cstdint>

namespace guid {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
};

// False when the random source cannot be read; `out` is then left as it was.
[[nodiscard]] bool Create(Guid& out);

}  // namespace guid

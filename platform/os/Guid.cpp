/*
 * Builds a random GUID by filling 16 bytes from the kernel and then fixing the version and variant
 * bits. Create works on a local value and assigns the result last, which is why a failed read
 * leaves the caller's GUID alone. ReadRandom tries getrandom first and falls back to the random
 * device.
 */
#include "platform/os/Guid.h"

#include <fcntl.h>
#include <sys/random.h>  // getrandom
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace guid {
namespace {

bool ReadRandom(unsigned char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(bytes + done, size - done, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Either source may deliver fewer bytes than asked for, so the count accumulates until the
        // request is full.
        done += static_cast<std::size_t>(n);
    }
    if (done == size)
        return true;
    // Kernels without getrandom still have the device.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The device read starts over and overwrites whatever getrandom had delivered.
    done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == size;
}

}  // namespace

bool Create(Guid& out) {
    unsigned char bytes[16];
    if (!ReadRandom(bytes, sizeof bytes))
        return false;
    Guid g;
    std::memcpy(&g.data1, bytes, 4);
    std::memcpy(&g.data2, bytes + 4, 2);
    std::memcpy(&g.data3, bytes + 6, 2);
    std::memcpy(g.data4, bytes + 8, 8);
    // RFC 4122: version 4 in the top nibble of the third group, variant 10x in the fourth.
    g.data3 = static_cast<std::uint16_t>((g.data3 & 0x0FFF) | 0x4000);
    // The mask keeps the low six bits: 0xFF becomes 0xBF and 0x00 becomes 0x80.
    g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
    out = g;
    return true;
}

}  // namespace guid

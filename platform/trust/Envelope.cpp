#include "platform/trust/Envelope.h"

#include <cstring>

namespace trust {

std::optional<EnvelopeLayout> ParseTrailer(const unsigned char* trailer, std::uint64_t fileSize) {
    if (fileSize < kTrailerSize)
        return std::nullopt;
    if (std::memcmp(trailer + 4, kTrailerMagic.data(), kTrailerMagic.size()) != 0)
        return std::nullopt;
    const std::uint32_t size =
        static_cast<std::uint32_t>(trailer[0]) | static_cast<std::uint32_t>(trailer[1]) << 8 |
        static_cast<std::uint32_t>(trailer[2]) << 16 | static_cast<std::uint32_t>(trailer[3]) << 24;
    if (size == 0 || size > kMaxSignatureSize || size > fileSize - kTrailerSize)
        return std::nullopt;
    return EnvelopeLayout{fileSize - kTrailerSize - size, size};
}

void MakeTrailer(std::uint32_t signatureSize, unsigned char (&trailer)[kTrailerSize]) {
    for (int i = 0; i < 4; ++i)
        trailer[i] = static_cast<unsigned char>(signatureSize >> (8 * i));
    std::memcpy(trailer + 4, kTrailerMagic.data(), kTrailerMagic.size());
}

}  // namespace trust

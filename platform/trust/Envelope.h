// How a signature is carried inside a signed file:
//
//   [content: every byte that is signed][signature: DER CMS SignedData, detached]
//   [trailer: signature length, 4 bytes little-endian][trailer: magic, 16 bytes]
//
// The content stays runnable as it was; the signature and trailer only follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace trust {

inline constexpr std::string_view kTrailerMagic = "NORVANE-SIGNED-1";
inline constexpr std::size_t kTrailerSize = 4 + kTrailerMagic.size();
// A signature with a certificate chain is a few kilobytes; a length beyond this is not one.
inline constexpr std::uint32_t kMaxSignatureSize = 1024 * 1024;

// Where the parts of a signed file lie.
struct EnvelopeLayout {
    std::uint64_t contentSize = 0;  // the signature starts here
    std::uint32_t signatureSize = 0;
};

// The layout of a file of `fileSize` bytes whose last kTrailerSize bytes are `trailer`;
// empty when the trailer is not ours or names a signature that does not fit.
[[nodiscard]] std::optional<EnvelopeLayout> ParseTrailer(const unsigned char* trailer,
                                                         std::uint64_t fileSize);

// The trailer for a signature of `signatureSize` bytes.
void MakeTrailer(std::uint32_t signatureSize, unsigned char (&trailer)[kTrailerSize]);

}  // namespace trust

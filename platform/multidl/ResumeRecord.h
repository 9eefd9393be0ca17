// The resume record: which pieces of the partial file hold their data, in bencode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace multidl {

struct ResumeRecord {
    std::string bitfield;  // one bit per piece, piece 0 in the top bit of byte 0
    int64_t fileSize = 0;
    std::string finalUrl;
    int64_t pieceNum = 0;
    int64_t pieceSize = 0;
    std::string url;        // the URL the download was started with
    std::string validator;  // ETag or Last-Modified; empty when the server sent neither

    std::string encode() const;
    // Decodes the first bencoded value of `data` (bytes after it are ignored) and checks that
    // size, piece size, piece count and bitfield agree with each other; nothing otherwise.
    static std::optional<ResumeRecord> decode(std::string_view data);
};

}  // namespace multidl

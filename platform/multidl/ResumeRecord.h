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
    // The server's ETag (weak ones too) and Last-Modified as they were: a resume that sees
    // either changed starts over, even where no validator could go into If-Range.
    std::string etag;
    std::string lastModified;

    // Room for everything but the bitfield: keys, numbers, both URLs and the validators.
    static constexpr int64_t kRecordOverhead = 64 * 1024;
    // The most bytes a valid record of a file of `fileSize` bytes can take, with pieces of at
    // least `smallestPiece` bytes; a larger file is no record of it.
    static int64_t largestSize(int64_t fileSize, int64_t smallestPiece);

    std::string encode() const;
    // Decodes the first bencoded value of `data` (bytes after it are ignored) and checks that
    // size, piece size, piece count and bitfield agree with each other; nothing otherwise.
    static std::optional<ResumeRecord> decode(std::string_view data);
};

}  // namespace multidl

// The status line and header fields of an HTTP/1.1 response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace multidl {

struct ContentRange {
    int64_t first = -1;
    int64_t last = -1;
    int64_t total = -1;  // -1 for "*"
};

class HttpHead {
public:
    enum Parse { kIncomplete, kDone, kMalformed };
    // Parses the head at the start of `data`; on kDone `consumed` is its length including
    // the blank line.
    Parse parse(std::string_view data, size_t& consumed);

    int status() const { return status_; }
    // The value of the first field named `name` (lower case), or nullptr.
    const std::string* field(std::string_view name) const;
    // -1 when absent or not a number.
    int64_t contentLength() const;
    // False when absent or malformed.
    bool contentRange(ContentRange& out) const;
    bool keepAlive() const;
    bool chunked() const;

private:
    int status_ = 0;
    int minorVersion_ = 1;
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The chunked transfer coding, undone in place as the bytes arrive.
class ChunkDecoder {
public:
    enum Result { kMore, kEnd, kBad };
    // Decodes the `n` raw bytes at `data`, moving the payload to the front of them: on
    // return `out` payload bytes stand at `data`. kEnd once the last chunk and the trailer
    // have passed (bytes after them are not looked at); kBad for framing that is not HTTP's.
    Result decode(char* data, size_t n, size_t& out);

private:
    enum State {
        kSize,
        kExt,
        kSizeLf,
        kData,
        kDataCr,
        kDataLf,
        kLineStart,
        kTrailer,
        kLastLf,
        kDone
    };
    State state_ = kSize;
    int digits_ = 0;
    uint64_t left_ = 0;  // payload bytes of the current chunk still to come
    size_t trailer_ = 0;
};

}  // namespace multidl

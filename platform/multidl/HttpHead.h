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

}  // namespace multidl

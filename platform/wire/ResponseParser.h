// The head and the body framing of an HTTP/1.1 response, over Boost.Beast's parser: the
// status line and fields, interim 1xx answers passed over, and a body by Content-Length,
// by chunks or up to the close of the connection. The parser owns no buffer: the caller
// reads the connection into its own and hands the bytes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire {

struct ResponseHead {
    int version = 0;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;  // names as sent, in order
    std::string raw;  // the block as received, status line and the empty line included

    // The value of the first field of that name (any case), or null.
    const std::string* Find(std::string_view name) const;
    // "HTTP/1.0" or "HTTP/1.1".
    std::string VersionText() const;
};

enum class Framing {
    None,        // no body: HEAD, 1xx, 204, 304, or a Content-Length of 0
    Length,      // Content-Length bytes
    Chunked,     // chunks up to the last one and its trailer
    UntilClose,  // everything up to the end of the connection
};

class ResponseParser {
public:
    enum class Result {
        More,       // wants more bytes (or, after body bytes, another call)
        Done,       // the response has ended
        Malformed,  // not HTTP/1.x, or its framing is broken
        TooLarge,   // the head is over the limit
        Cut,        // the connection ended before the response did
    };

    explicit ResponseParser(size_t headLimit = 256 * 1024);
    ~ResponseParser();
    ResponseParser(const ResponseParser&) = delete;
    ResponseParser& operator=(const ResponseParser&) = delete;

    // Starts on the next response. `noBody` for the answer to HEAD, or a proxy's to
    // CONNECT, which has no body whatever its head says. `skipInterim`: a 1xx answer
    // other than 101 is passed over and the next head read.
    void Reset(bool noBody = false, bool skipInterim = true);

    // Reads a head from the start of `data`, which holds every byte not yet consumed:
    // the caller drops `consumed` bytes whatever the result (interim answers passed over
    // count), keeps the rest and hands it in again with what arrives next. Bare line
    // feeds and a status line without its reason are taken.
    Result ReadHead(std::string_view data, size_t& consumed);

    bool HeadDone() const { return headDone_; }
    const ResponseHead& Head() const { return head_; }
    Framing BodyFraming() const { return framing_; }
    // The announced length (Framing::Length), else nothing.
    std::optional<uint64_t> ContentLength() const { return length_; }
    // Bytes of a Framing::Length body still to come; 0 for any other framing.
    uint64_t LengthRemaining() const;
    bool KeepAlive() const;
    bool Complete() const;

    // Takes body bytes off the wire: uses the first `consumed` bytes of `data` and
    // gives the body bytes among them in `body` (a view into `data`). Call again with the
    // unused rest until it returns More having consumed nothing (then more bytes are
    // needed), or Done.
    Result ReadBody(std::string_view data, size_t& consumed, std::string_view& body);

    // The same over a buffer in place: the body bytes among `buffer[0, size)` are moved
    // to its front (`bodyBytes` of them), and the bytes of an unfinished chunk line are
    // moved right after them (`pending`), to come first in the next call.
    Result DecodeInPlace(char* buffer, size_t size, size_t& bodyBytes, size_t& pending);

    // The connection has ended: Done for a body that ends with it, Cut otherwise.
    Result Finish();

private:
    class Beast;
    Result FeedHead(std::string_view block);

    size_t headLimit_;
    bool noBody_ = false;
    bool skipInterim_ = true;
    bool headDone_ = false;
    size_t scanned_ = 0;
    ResponseHead head_;
    Framing framing_ = Framing::None;
    std::optional<uint64_t> length_;
    std::unique_ptr<Beast> beast_;
};

}  // namespace wire

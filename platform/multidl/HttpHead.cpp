#include "platform/multidl/HttpHead.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace multidl {
namespace {

// Applies only while the blank line has not been found: 65536 buffered bytes are still incomplete,
// one more is malformed.
constexpr size_t kMaxHead = 64 * 1024;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool ParseNumber(std::string_view s, int64_t& v) {
    // Eighteen digits always fit in int64_t, so the conversion cannot overflow.
    if (s.empty() || s.size() > 18)
        return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer check refuses trailing text: "12a" fails although v has already become 12.
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 0;
}

// Only the list's side is lower-cased, so `token` must be given in lower case.
bool HasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = Trim(list.substr(0, comma));
        if (item.size() == token.size() &&
            std::equal(item.begin(), item.end(), token.begin(),
                       [](char a, char b) { return std::tolower((unsigned char)a) == b; }))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

HttpHead::Parse HttpHead::parse(std::string_view data, size_t& consumed) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return data.size() > kMaxHead ? kMalformed : kIncomplete;
    consumed = end + 4;
    fields_.clear();
    // Keeps the last line's own CRLF, so each find in the field loop succeeds. For "HTTP/1.1 200
    // OK\r\nA: b\r\n\r\n", end is 21, head 23 bytes and consumed 25.
    std::string_view head = data.substr(0, end + 2);
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ')
        return kMalformed;
    minorVersion_ = statusLine[7] - '0';
    int64_t code = 0;
    if (!ParseNumber(statusLine.substr(9, 3), code) || code < 100 || code > 999)
        return kMalformed;
    status_ = int(code);
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
        lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return kMalformed;
        // Stored in lower case because field() compares names exactly.
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        fields_.emplace_back(std::move(name), std::string(Trim(line.substr(colon + 1))));
    }
    return kDone;
}

// The pointer refers into fields_, so the next parse that finds a complete head invalidates it.
const std::string* HttpHead::field(std::string_view name) const {
    for (const auto& f : fields_)
        if (f.first == name)
            return &f.second;
    return nullptr;
}

int64_t HttpHead::contentLength() const {
    const std::string* v = field("content-length");
    int64_t n = -1;
    if (v == nullptr || !ParseNumber(*v, n))
        return -1;
    return n;
}

bool HttpHead::contentRange(ContentRange& out) const {
    const std::string* v = field("content-range");
    if (v == nullptr)
        return false;
    std::string_view s = *v;
    if (s.substr(0, 6) != "bytes ")
        return false;
    s.remove_prefix(6);
    // In "bytes 0-99/1000" the remaining text has its dash at 1 and slash at 4, giving first 0,
    // last 99 and total 1000.
    size_t dash = s.find('-'), slash = s.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return false;
    // Filled locally so that `out` stays untouched on failure.
    ContentRange r;
    if (!ParseNumber(s.substr(0, dash), r.first) ||
        !ParseNumber(s.substr(dash + 1, slash - dash - 1), r.last) || r.last < r.first)
        return false;
    std::string_view total = s.substr(slash + 1);
    if (total == "*")
        r.total = -1;
    else if (!ParseNumber(total, r.total) || r.total <= r.last)
        return false;
    out = r;
    return true;
}

bool HttpHead::keepAlive() const {
    const std::string* c = field("connection");
    if (c != nullptr && HasToken(*c, "close"))
        return false;
    // HTTP/1.0 closes by default and must ask for reuse; later minor versions persist unless told
    // to close.
    if (minorVersion_ == 0)
        return c != nullptr && HasToken(*c, "keep-alive");
    return true;
}

bool HttpHead::chunked() const {
    const std::string* te = field("transfer-encoding");
    return te != nullptr && HasToken(*te, "chunked");
}

ChunkDecoder::Result ChunkDecoder::decode(char* data, size_t n, size_t& out) {
    out = 0;
    size_t i = 0;
    while (i < n) {
        char c = data[i];
        switch (state_) {
            case kSize: {
                int v = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
                if (v >= 0) {
                    if (++digits_ > 15)
                        return kBad;
                    left_ = left_ * 16 + uint64_t(v);
                } else if (digits_ == 0) {
                    return kBad;
                } else if (c == ';' || c == ' ' || c == '\t') {
                    state_ = kExt;
                } else if (c == '\r') {
                    state_ = kSizeLf;
                } else {
                    return kBad;
                }
                ++i;
                break;
            }
            case kExt:
                if (c == '\r')
                    state_ = kSizeLf;
                else if (c == '\n' || ++trailer_ > kMaxHead)
                    return kBad;
                ++i;
                break;
            case kSizeLf:
                if (c != '\n')
                    return kBad;
                ++i;
                digits_ = 0;
                trailer_ = 0;
                state_ = left_ == 0 ? kLineStart : kData;
                break;
            case kData: {
                size_t take = size_t(std::min<uint64_t>(left_, n - i));
                std::memmove(data + out, data + i, take);
                out += take;
                i += take;
                left_ -= take;
                if (left_ == 0)
                    state_ = kDataCr;
                break;
            }
            case kDataCr:
                if (c != '\r')
                    return kBad;
                ++i;
                state_ = kDataLf;
                break;
            case kDataLf:
                if (c != '\n')
                    return kBad;
                ++i;
                state_ = kSize;
                break;
            case kLineStart:
                ++i;
                state_ = c == '\r' ? kLastLf : kTrailer;
                break;
            case kTrailer:
                if (++trailer_ > kMaxHead)
                    return kBad;
                if (c == '\n')
                    state_ = kLineStart;
                ++i;
                break;
            case kLastLf:
                if (c != '\n')
                    return kBad;
                state_ = kDone;
                return kEnd;
            case kDone:
                return kEnd;
        }
    }
    return state_ == kDone ? kEnd : kMore;
}

}  // namespace multidl

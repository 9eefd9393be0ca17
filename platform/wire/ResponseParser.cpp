#include "platform/wire/ResponseParser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <cctype>
#include <cstring>
#include <limits>

namespace wire {

namespace http = boost::beast::http;
using boost::beast::error_code;
using BeastText = boost::beast::string_view;

// Beast's parser with callbacks that fill our head and hand out each body piece as a
// view into the caller's bytes.
class ResponseParser::Beast : public http::basic_parser<false> {
public:
    ResponseHead* head = nullptr;
    std::string_view body;

private:
    void on_request_impl(http::verb, BeastText, BeastText, int, error_code&) override {}
    void on_response_impl(int code, BeastText reason, int version, error_code&) override {
        head->status = code;
        head->reason.assign(reason.data(), reason.size());
        head->version = version;
    }
    void on_field_impl(http::field, BeastText name, BeastText value, error_code&) override {
        head->fields.emplace_back(std::string(name.data(), name.size()),
                                  std::string(value.data(), value.size()));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(BeastText s, error_code&) override {
        body = std::string_view(s.data(), s.size());
        return s.size();
    }
    void on_chunk_header_impl(std::uint64_t, BeastText, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, BeastText s, error_code&) override {
        body = std::string_view(s.data(), s.size());
        return s.size();
    }
    void on_finish_impl(error_code&) override {}
};

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// "HTTP/1.1 200" with nothing after the code: some servers leave out the space that
// Beast expects before an empty reason.
bool IsBareStatusLine(std::string_view line) {
    return line.size() == 12 && line.substr(0, 5) == "HTTP/" &&
           std::isdigit(static_cast<unsigned char>(line[5])) && line[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(line[7])) && line[8] == ' ' &&
           std::isdigit(static_cast<unsigned char>(line[9])) &&
           std::isdigit(static_cast<unsigned char>(line[10])) &&
           std::isdigit(static_cast<unsigned char>(line[11]));
}

}  // namespace

const std::string* ResponseHead::Find(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (EqualsNoCase(n, name))
            return &v;
    return nullptr;
}

std::string ResponseHead::VersionText() const {
    return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

ResponseParser::ResponseParser(size_t headLimit) : headLimit_(headLimit) {}
ResponseParser::~ResponseParser() = default;

void ResponseParser::Reset(bool noBody, bool skipInterim) {
    noBody_ = noBody;
    skipInterim_ = skipInterim;
    headDone_ = false;
    scanned_ = 0;
    head_ = {};
    framing_ = Framing::None;
    length_.reset();
    beast_.reset();
}

ResponseParser::Result ResponseParser::FeedHead(std::string_view block) {
    // Beast wants CR LF after every line; a bare line feed is taken as one.
    std::string text;
    text.reserve(block.size() + 64);
    bool first = true;
    for (size_t pos = 0; pos < block.size();) {
        size_t nl = block.find('\n', pos);
        std::string_view line = block.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        text += line;
        if (first && IsBareStatusLine(line))
            text += ' ';
        first = false;
        text += "\r\n";
    }
    head_ = {};
    head_.raw = block;
    beast_ = std::make_unique<Beast>();
    beast_->head = &head_;
    beast_->eager(false);
    beast_->header_limit(static_cast<std::uint32_t>(text.size() + 1));
    // No limit on the body, spelled as the largest one: Boost 1.74 compares a length
    // with an absent limit as greater than it.
    beast_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (noBody_)
        beast_->skip(true);
    error_code ec;
    size_t used = beast_->put(boost::asio::buffer(text.data(), text.size()), ec);
    if (ec || used != text.size() || !beast_->is_header_done())
        return Result::Malformed;
    framing_ = Framing::None;
    length_.reset();
    if (!beast_->is_done()) {
        if (beast_->chunked()) {
            framing_ = Framing::Chunked;
        } else if (auto length = beast_->content_length()) {
            framing_ = Framing::Length;
            length_ = *length;
        } else {
            framing_ = Framing::UntilClose;
        }
    }
    return Result::Done;
}

ResponseParser::Result ResponseParser::ReadHead(std::string_view data, size_t& consumed) {
    consumed = 0;
    if (headDone_)
        return Result::Done;
    for (;;) {
        std::string_view rest = data.substr(consumed);
        // Empty lines before a status line are passed over (a stray CR LF after a body).
        size_t lead = 0;
        for (;;) {
            if (rest.substr(lead, 2) == "\r\n")
                lead += 2;
            else if (rest.substr(lead, 1) == "\n")
                lead += 1;
            else
                break;
        }
        if (lead > 0) {
            consumed += lead;
            rest.remove_prefix(lead);
            scanned_ = 0;
        }
        size_t end = std::string_view::npos;
        for (size_t i = rest.find('\n', scanned_ > 2 ? scanned_ - 2 : 0);
             i != std::string_view::npos && i + 1 < rest.size(); i = rest.find('\n', i + 1)) {
            if (rest[i + 1] == '\n') {
                end = i + 2;
                break;
            }
            if (rest[i + 1] == '\r') {
                if (i + 2 >= rest.size())
                    break;
                if (rest[i + 2] == '\n') {
                    end = i + 3;
                    break;
                }
            }
        }
        if (end == std::string_view::npos) {
            scanned_ = rest.size();
            return rest.size() > headLimit_ ? Result::TooLarge : Result::More;
        }
        if (end > headLimit_)
            return Result::TooLarge;
        scanned_ = 0;
        Result r = FeedHead(rest.substr(0, end));
        if (r != Result::Done)
            return r;
        consumed += end;
        if (skipInterim_ && head_.status >= 100 && head_.status < 200 && head_.status != 101) {
            bool noBody = noBody_;
            Reset(noBody, true);
            continue;
        }
        headDone_ = true;
        return Result::Done;
    }
}

uint64_t ResponseParser::LengthRemaining() const {
    if (framing_ != Framing::Length || beast_->is_done())
        return 0;
    return beast_->content_length_remaining().value_or(0);
}

bool ResponseParser::KeepAlive() const {
    return headDone_ && beast_->keep_alive();
}

bool ResponseParser::Complete() const {
    return headDone_ && beast_->is_done();
}

ResponseParser::Result ResponseParser::ReadBody(std::string_view data, size_t& consumed,
                                                std::string_view& body) {
    consumed = 0;
    body = {};
    if (!headDone_)
        return Result::Malformed;
    for (;;) {
        if (beast_->is_done())
            return Result::Done;
        beast_->body = {};
        error_code ec;
        size_t n =
            beast_->put(boost::asio::buffer(data.data() + consumed, data.size() - consumed), ec);
        consumed += n;
        if (ec == http::error::need_more)
            return Result::More;
        if (ec)
            return Result::Malformed;
        if (!beast_->body.empty()) {
            body = beast_->body;
            return beast_->is_done() ? Result::Done : Result::More;
        }
        if (beast_->is_done())
            return Result::Done;
        if (n == 0)
            return Result::More;
    }
}

ResponseParser::Result ResponseParser::DecodeInPlace(char* buffer, size_t size, size_t& bodyBytes,
                                                     size_t& pending) {
    bodyBytes = 0;
    pending = 0;
    size_t pos = 0;
    Result r = Result::More;
    for (;;) {
        size_t used = 0;
        std::string_view body;
        r = ReadBody(std::string_view(buffer + pos, size - pos), used, body);
        if (!body.empty()) {
            std::memmove(buffer + bodyBytes, body.data(), body.size());
            bodyBytes += body.size();
        }
        pos += used;
        if (r != Result::More || used == 0)
            break;
    }
    if (r != Result::More && r != Result::Done)
        return r;
    pending = size - pos;
    std::memmove(buffer + bodyBytes, buffer + pos, pending);
    return r;
}

ResponseParser::Result ResponseParser::Finish() {
    if (!headDone_)
        return Result::Cut;
    if (beast_->is_done())
        return Result::Done;
    if (framing_ != Framing::UntilClose)
        return Result::Cut;
    error_code ec;
    beast_->put_eof(ec);
    return ec ? Result::Cut : Result::Done;
}

}  // namespace wire

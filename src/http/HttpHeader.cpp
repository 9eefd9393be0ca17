/*
 * Holds one map of header fields together with the parts of a request or status line, and turns
 * them into text or fills them from a reply. Both text builders first add the defaults for names
 * still missing, then write one line per field. ParseResponse stores a reply's fields in the same
 * map without emptying it, and sets the version that BuildRequest would use next.
 */
#include "http/HttpHeader.h"

#include <cctype>
#include <string_view>

namespace {

struct DefaultLine {
    const char* name;
    const char* value;
};

constexpr DefaultLine kDefaults[] = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/80.0.4044.92 Safari/537.36"},
    {"Accept", "*/*"},
    {"Connection", "Keep-Alive"},
    {"Accept-Language", "zh-CN,zh;q=0.9"},
};

// The decimal number at the start of `text`; 0 when it does not begin with a digit.
int LeadingNumber(std::string_view text) {
    // Wider than the result, so the step past 0x7fffffff cannot overflow before the check caps it.
    // "404 x" gives 404.
    long long value = 0;
    for (char c : text) {
        // isdigit is undefined for negative values, which a plain char may hold, hence the cast.
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        value = value * 10 + (c - '0');
        if (value > 0x7fffffff)
            return 0x7fffffff;
    }
    return static_cast<int>(value);
}

}  // namespace

CHttpHeader::CHttpHeader() : status_(0) {}

CHttpHeader::~CHttpHeader() = default;

void CHttpHeader::AddHeader(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty())
        return;
    // emplace leaves an existing entry alone, so the first value added for a name stays; SetHeader
    // replaces it.
    headers_.emplace(name, value);
}

void CHttpHeader::SetHeader(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty())
        return;
    headers_[name] = value;
}

std::string CHttpHeader::GetHeader(const std::string& name) const {
    auto it = headers_.find(name);
    // An empty result means a missing name or a reply field whose value was empty.
    return it == headers_.end() ? std::string() : it->second;
}

// Values set by the caller win over the defaults. Added defaults stay in the map, so later only
// SetHeader can change them.
void CHttpHeader::AddDefaults() {
    for (const DefaultLine& line : kDefaults)
        if (headers_.find(line.name) == headers_.end())
            headers_.emplace(line.name, line.value);
}

std::string CHttpHeader::GetHeaderLines() {
    AddDefaults();
    std::string text;
    for (const auto& [name, value] : headers_)
        text += name + ": " + value + "\r\n";
    // No blank line ends this text, unlike that of BuildRequest.
    return text;
}

std::string CHttpHeader::BuildRequest() {
    if (version_.empty())
        version_ = "HTTP/1.1";
    AddDefaults();
    std::string text = "GET " + path_ + " " + version_ + "\r\n";
    for (const auto& [name, value] : headers_)
        text += name + ": " + value + "\r\n";
    text += "\r\n";
    return text;
}

bool CHttpHeader::ParseResponse(const std::string& headerBlock) {
    std::string_view block(headerBlock);
    size_t end = block.find("\r\n");
    std::string_view statusLine = block.substr(0, end);

    // Eight characters is the length of "HTTP/1.1"; a shorter line is taken whole.
    version_ = std::string(statusLine.substr(0, 8));
    size_t first = statusLine.find(' ');
    size_t second = first == std::string_view::npos ? first : statusLine.find(' ', first + 1);
    if (first == std::string_view::npos) {
        status_ = LeadingNumber(statusLine);
        reason_ = std::string(statusLine);
    } else if (second == std::string_view::npos) {
        status_ = LeadingNumber(statusLine.substr(first + 1));
        reason_ = std::string(statusLine);
    } else {
        // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which gives status 404 and
        // reason "Not Found". With fewer than two spaces the reason is the whole line.
        status_ = LeadingNumber(statusLine.substr(first + 1, second - first - 1));
        reason_ = std::string(statusLine.substr(second + 1));
    }

    while (end != std::string_view::npos) {
        size_t start = end + 2;
        end = block.find("\r\n", start);
        std::string_view line =
            block.substr(start, end == std::string_view::npos ? end : end - start);
        // Only the first separator splits the line, so a value may contain ": " itself.
        size_t sep = line.find(": ");
        // A line without the separator names nothing; it is passed over.
        if (sep == std::string_view::npos)
            continue;
        // A repeated name keeps the value already held.
        headers_.emplace(std::string(line.substr(0, sep)), std::string(line.substr(sep + 2)));
    }
    // True for every block, even an empty one; a status line without a readable number shows as
    // status 0.
    return true;
}

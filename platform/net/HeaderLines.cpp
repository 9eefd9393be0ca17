/*
 * Parses header text into name and value pairs and merges single headers into a request's list.
 * ParseHeaderLines appends to its output as it goes, so after a false return the lines before the
 * bad one are already there. ApplyHeader compares names without regard to case.
 */
#include "platform/net/HeaderLines.h"

#include <algorithm>
#include <string>

#include "platform/net/LastError.h"

namespace netkit {

bool ParseHeaderLines(std::string_view text, std::vector<Header>& out) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        std::string line(text.substr(pos, end == std::string_view::npos ? end : end - pos));
        // One past the end stops the loop; text that ends in a line feed gets one more pass with
        // an empty line, which is skipped.
        pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        // A CR left inside the line is refused, since written out it could end the line early.
        if (colon == 0 || colon == std::string::npos || line.find('\r') != std::string::npos ||
            line.find('\0') != std::string::npos)
            return false;
        std::string name = line.substr(0, colon);
        for (char c : name)
            if (c <= ' ' || c >= 0x7f ||
                std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos)
                return false;
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
            ++v;
        std::string value = line.substr(v);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        out.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

bool ApplyHeader(std::vector<Header>& headers, Header header, uint32_t modifiers) {
    auto same = [&](const Header& h) { return NameEquals(h.first, header.first); };
    auto it = std::find_if(headers.begin(), headers.end(), same);
    // REPLACE is tested first, so ADD_IF_NEW has no effect beside it. Just the first line of that
    // name changes, and it keeps its own spelling of the name.
    if (modifiers & ADDREQ_FLAG_REPLACE) {
        if (it == headers.end() && !(modifiers & ADDREQ_FLAG_ADD)) {
            SetLastError(ERROR_HEADER_NOT_FOUND);
            return false;
        }
        if (it != headers.end()) {
            if (header.second.empty())
                headers.erase(it);  // an empty value removes the line
            else
                it->second = std::move(header.second);
        } else if (!header.second.empty()) {
            // With ADD and an empty value nothing is added, yet the call succeeds.
            headers.push_back(std::move(header));
        }
        return true;
    }
    if ((modifiers & ADDREQ_FLAG_ADD_IF_NEW) && it != headers.end()) {
        SetLastError(ERROR_HEADER_ALREADY_EXISTS);
        return false;
    }
    headers.push_back(std::move(header));
    return true;
}

}  // namespace netkit

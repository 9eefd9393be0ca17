// The header lines of an HTTP exchange, with the fields of a request line and of a
// status line. Every client owns one as the set of lines sent with its requests.
#pragma once

#include <map>
#include <string>

class CHttpHeader {
public:
    CHttpHeader();
    virtual ~CHttpHeader();

    // Adds the line when both are non-empty; a name already present keeps its value.
    void AddHeader(const std::string& name, const std::string& value);
    // Replaces (or adds) the value under `name`: only for a line whose owner keeps it
    // current, such as the socket client's "Host".
    void SetHeader(const std::string& name, const std::string& value);
    // The value stored under exactly that name (case-sensitive), or "".
    std::string GetHeader(const std::string& name) const;
    // Adds the default lines that are missing, then every line as "name: value\r\n", in
    // the set's order.
    std::string GetHeaderLines();
    // The complete text of a GET request without body.
    std::string BuildRequest();
    // Fills status, version, reason and the lines from a reply's header block (without
    // its closing empty line). Always true.
    bool ParseResponse(const std::string& headerBlock);

    int GetStatus() const { return status_; }
    const std::string& GetVersion() const { return version_; }
    const std::string& GetReason() const { return reason_; }
    void SetVersion(const std::string& version) { version_ = version; }
    void SetPath(const std::string& path) { path_ = path; }

private:
    void AddDefaults();

    int status_;
    std::string version_;
    std::string reason_;
    std::string path_;
    std::map<std::string, std::string> headers_;  // byte order of the names
};

// Keeps the resume record: reads the one a resume trusts, remembers which file the server
// sent (validator, ETag, Last-Modified) and where it sent it from, and saves the record when
// it has changed.
#pragma once

#include "platform/multidl/PieceMap.h"
#include "platform/multidl/RecordSaver.h"
#include "platform/multidl/ResumeRecord.h"
#include "platform/wire/ResponseParser.h"

#include <cstdint>
#include <optional>
#include <string>

namespace multidl {

// What If-Range is sent with: a strong ETag, else the Last-Modified date (a weak ETag
// never matches in If-Range, which would turn every resumed request into a full one).
std::string Validator(const wire::ResponseHead& h);

class RecordKeeper {
public:
    // `url` is the URL the download was started with; `path` the record's (empty: none).
    RecordKeeper(std::string url, std::string path)
        : url_(std::move(url)), path_(std::move(path)) {}

    // The record at the path when it describes the partial file of `fileSize` bytes with
    // pieces of `pieceSize` (0 or less: any) for this URL, its identity then kept; nothing
    // otherwise. Throws std::bad_alloc for a record too large for this machine.
    std::optional<ResumeRecord> readTrusted(int64_t fileSize, int64_t pieceSize);

    const std::string& validator() const { return validator_; }
    // The file is a new one: its validator, and no ETag or date yet.
    void newFile(const std::string& validator);
    // No file known.
    void forget() { newFile({}); }
    // The server's ETag or Last-Modified differs from the ones kept.
    bool identityChanged(const wire::ResponseHead& h) const;
    // Keeps the ETag and Last-Modified the server sent.
    void keepIdentity(const wire::ResponseHead& h);

    void setFinalUrl(std::string url) { finalUrl_ = std::move(url); }
    void markDirty() { dirty_ = true; }

    // Saves the record of `pieces` when it changed: at once with `now`, else in the background.
    void save(int dataFd, const PieceMap& pieces, bool now);
    // Returns once no background save is running or waiting.
    void wait() { saver_.wait(); }

private:
    std::string encode(const PieceMap& pieces) const;

    std::string url_;
    std::string path_;
    std::string finalUrl_;
    std::string validator_;
    std::string etag_;  // as the server sent it, weak or strong
    std::string lastModified_;
    bool dirty_ = false;
    RecordSaver saver_;
};

}  // namespace multidl

#include "platform/multidl/RecordKeeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace multidl {

namespace {

// The record at `path` when it is no larger than `cap` bytes; nothing when it is missing,
// unreadable or larger.
std::optional<std::string> ReadBounded(const std::string& path, int64_t cap) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= cap) {
        std::string text(size_t(st.st_size), '\0');
        size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += size_t(n);
        }
        text.resize(got);
        out = std::move(text);
    }
    ::close(fd);
    return out;
}

std::string Field(const wire::ResponseHead& h, std::string_view name) {
    const std::string* v = h.Find(name);
    return v == nullptr ? std::string() : *v;
}

}  // namespace

std::string Validator(const wire::ResponseHead& h) {
    if (const std::string* e = h.Find("etag");
        e != nullptr && !e->empty() && e->rfind("W/", 0) != 0)
        return *e;
    if (const std::string* m = h.Find("last-modified"); m != nullptr)
        return *m;
    return {};
}

std::optional<ResumeRecord> RecordKeeper::readTrusted(int64_t fileSize, int64_t pieceSize) {
    if (path_.empty())
        return std::nullopt;
    // No valid record of this partial file is larger than this; a larger one is not read.
    int64_t cap =
        ResumeRecord::largestSize(fileSize, pieceSize > 0 ? pieceSize : kSmallestAutoPiece);
    std::optional<ResumeRecord> rec;
    if (auto text = ReadBounded(path_, cap))
        rec = ResumeRecord::decode(*text);
    bool trusted = rec && rec->url == url_ && fileSize == rec->fileSize &&
                   (pieceSize <= 0 || pieceSize == rec->pieceSize);
    if (!trusted)
        return std::nullopt;
    validator_ = rec->validator;
    etag_ = rec->etag;
    lastModified_ = rec->lastModified;
    return rec;
}

void RecordKeeper::newFile(const std::string& validator) {
    validator_ = validator;
    etag_.clear();
    lastModified_.clear();
}

bool RecordKeeper::identityChanged(const wire::ResponseHead& h) const {
    std::string etag = Field(h, "etag"), modified = Field(h, "last-modified");
    return (!etag_.empty() && !etag.empty() && etag != etag_) ||
           (!lastModified_.empty() && !modified.empty() && modified != lastModified_);
}

void RecordKeeper::keepIdentity(const wire::ResponseHead& h) {
    if (const std::string* e = h.Find("etag"); e != nullptr && !e->empty())
        etag_ = *e;
    if (const std::string* m = h.Find("last-modified"); m != nullptr && !m->empty())
        lastModified_ = *m;
}

void RecordKeeper::save(int dataFd, const PieceMap& pieces, bool now) {
    if (!dirty_ || path_.empty())
        return;
    dirty_ = false;
    if (now)
        SaveRecordNow(dataFd, path_, encode(pieces));
    else
        saver_.submit(dataFd, path_, encode(pieces));
}

std::string RecordKeeper::encode(const PieceMap& pieces) const {
    ResumeRecord rec;
    rec.bitfield = pieces.bitfield();
    rec.fileSize = pieces.fileSize();
    rec.finalUrl = finalUrl_;
    rec.pieceNum = pieces.pieceCount();
    rec.pieceSize = pieces.pieceSize();
    rec.url = url_;
    rec.validator = validator_;
    rec.etag = etag_;
    rec.lastModified = lastModified_;
    return rec.encode();
}

}  // namespace multidl

#include "platform/multidl/ResumeRecord.h"

#include "platform/multidl/PieceMap.h"

#include <algorithm>
#include <limits>

namespace multidl {
namespace {

void PutString(std::string& out, std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
}

void PutInt(std::string& out, int64_t v) {
    out += 'i';
    out += std::to_string(v);
    out += 'e';
}

// A reader of the subset the record uses: one dictionary of strings and integers. Nested
// lists and dictionaries are skipped (to a bounded depth) so that added keys do no harm.
class Reader {
public:
    explicit Reader(std::string_view d) : d_(d) {}

    bool readInt(int64_t& v) {
        if (!eat('i'))
            return false;
        bool neg = eat('-');
        size_t start = p_;
        uint64_t acc = 0;
        while (p_ < d_.size() && d_[p_] >= '0' && d_[p_] <= '9') {
            // The largest acc let through is 922337203685477579; a further digit 9 makes it
            // 9223372036854775799, still inside int64_t, so neither the multiplication nor the
            // negation below can overflow.
            if (acc > (uint64_t(std::numeric_limits<int64_t>::max()) - 9) / 10)
                return false;
            acc = acc * 10 + uint64_t(d_[p_++] - '0');
        }
        if (p_ == start || !eat('e'))
            return false;
        v = neg ? -int64_t(acc) : int64_t(acc);
        return true;
    }

    bool readString(std::string_view& s) {
        size_t start = p_;
        uint64_t len = 0;
        while (p_ < d_.size() && d_[p_] >= '0' && d_[p_] <= '9') {
            len = len * 10 + uint64_t(d_[p_++] - '0');
            // Checked after every digit, so that a long row of digits is refused before len can
            // overflow.
            if (len > d_.size())
                return false;
        }
        // Comparing with the bytes left, rather than adding len to p_, keeps the test free of
        // overflow. An empty length fails because p_ has not moved.
        if (p_ == start || !eat(':') || len > d_.size() - p_)
            return false;
        s = d_.substr(p_, len);
        p_ += len;
        return true;
    }

    bool skipValue(int depth) {
        // The depth limit bounds the recursion, so deeply nested input cannot exhaust the stack.
        if (depth >= 100 || p_ >= d_.size())
            return false;
        char c = d_[p_];
        if (c == 'i') {
            int64_t v;
            return readInt(v);
        }
        if (c == 'l' || c == 'd') {
            ++p_;
            while (!eat('e')) {
                if (c == 'd') {
                    std::string_view k;
                    if (!readString(k))
                        return false;
                }
                if (!skipValue(depth + 1))
                    return false;
            }
            return true;
        }
        std::string_view s;
        return readString(s);
    }

    bool peek(char c) const { return p_ < d_.size() && d_[p_] == c; }
    bool eat(char c) {
        if (!peek(c))
            return false;
        ++p_;
        return true;
    }

private:
    std::string_view d_;
    size_t p_ = 0;
};

}  // namespace

int64_t ResumeRecord::largestSize(int64_t fileSize, int64_t smallestPiece) {
    return kRecordOverhead + CeilDiv(CeilDiv(std::max<int64_t>(fileSize, 0), smallestPiece), 8);
}

std::string ResumeRecord::encode() const {
    std::string out = "d";
    PutString(out, "bitfield");
    PutString(out, bitfield);
    if (!etag.empty()) {
        PutString(out, "etag");
        PutString(out, etag);
    }
    PutString(out, "file_size");
    PutInt(out, fileSize);
    PutString(out, "final_url");
    PutString(out, finalUrl);
    if (!lastModified.empty()) {
        PutString(out, "last_modified");
        PutString(out, lastModified);
    }
    PutString(out, "piece_num");
    PutInt(out, pieceNum);
    PutString(out, "piece_size");
    PutInt(out, pieceSize);
    PutString(out, "url");
    PutString(out, url);
    if (!validator.empty()) {
        PutString(out, "validator");
        PutString(out, validator);
    }
    out += 'e';
    return out;
}

std::optional<ResumeRecord> ResumeRecord::decode(std::string_view data) {
    Reader r(data);
    if (!r.eat('d'))
        return std::nullopt;
    ResumeRecord rec;
    bool haveBits = false, haveSize = false, havePieces = false, havePieceSize = false,
         haveUrl = false;
    while (!r.eat('e')) {
        std::string_view key;
        if (!r.readString(key))
            return std::nullopt;
        auto str = [&](std::string& out, bool& have) {
            std::string_view v;
            if (!r.readString(v))
                return false;
            out.assign(v);
            have = true;
            return true;
        };
        auto num = [&](int64_t& out, bool& have) { return have = r.readInt(out); };
        bool ok = true, ignored = false;
        if (key == "bitfield")
            ok = str(rec.bitfield, haveBits);
        else if (key == "file_size")
            ok = num(rec.fileSize, haveSize);
        else if (key == "final_url")
            ok = str(rec.finalUrl, ignored);
        else if (key == "piece_num")
            ok = num(rec.pieceNum, havePieces);
        else if (key == "piece_size")
            ok = num(rec.pieceSize, havePieceSize);
        else if (key == "url")
            ok = str(rec.url, haveUrl);
        else if (key == "validator")
            ok = str(rec.validator, ignored);
        else if (key == "etag")
            ok = str(rec.etag, ignored);
        else if (key == "last_modified")
            ok = str(rec.lastModified, ignored);
        else
            ok = r.skipValue(1);
        if (!ok)
            return std::nullopt;
    }
    if (!haveBits || !haveSize || !havePieces || !havePieceSize || !haveUrl)
        return std::nullopt;
    if (rec.fileSize < 0 || rec.pieceSize <= 0 ||
        rec.pieceSize > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    if (rec.pieceNum != CeilDiv(rec.fileSize, rec.pieceSize))
        return std::nullopt;
    if (int64_t(rec.bitfield.size()) != CeilDiv(rec.pieceNum, 8))
        return std::nullopt;
    if (rec.pieceNum % 8 != 0) {
        unsigned char spare = (unsigned char)(0xffu >> (rec.pieceNum % 8));
        if ((static_cast<unsigned char>(rec.bitfield.back()) & spare) != 0)
            return std::nullopt;
    }
    return rec;
}

}  // namespace multidl

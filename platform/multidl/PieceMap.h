// Which pieces of the file are missing, handed out to a connection, or done.
// Pieces are handed out in runs of adjacent missing pieces (getRun); a run that a
// connection gives back has its unfinished pieces returned (cancel); a piece whose bytes are
// all in the file is marked done (complete).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace multidl {

struct Run {
    int64_t first = 0;  // first piece
    int64_t end = 0;    // one past the last piece
    bool empty() const { return end <= first; }
};

class PieceMap {
public:
    PieceMap() = default;
    PieceMap(int64_t fileSize, int64_t pieceSize);

    int64_t fileSize() const { return fileSize_; }
    int64_t pieceSize() const { return pieceSize_; }
    int64_t pieceCount() const { return int64_t(state_.size()); }
    int64_t pieceBegin(int64_t i) const { return i * pieceSize_; }
    int64_t pieceEnd(int64_t i) const {
        return i + 1 >= pieceCount() ? fileSize_ : (i + 1) * pieceSize_;
    }
    int64_t pieceOf(int64_t offset) const { return offset / pieceSize_; }

    // Marks the pieces set in a record's bitfield done; false when its length is wrong.
    bool loadBitfield(const std::string& bits);
    std::string bitfield() const;

    // The next run of up to `maxPieces` adjacent missing pieces, now assigned; empty when
    // none is left.
    Run getRun(int64_t maxPieces);
    // Returns the pieces of [first, end) that are not done to the missing ones.
    void cancel(int64_t first, int64_t end);
    void complete(int64_t piece);
    // Every piece missing again.
    void reset();

    bool done(int64_t piece) const { return state_[size_t(piece)] == kDone; }
    bool allDone() const { return doneCount_ == pieceCount(); }
    int64_t doneBytes() const { return doneBytes_; }
    int64_t missingCount() const { return missingCount_; }

private:
    enum : uint8_t { kMissing, kAssigned, kDone };
    int64_t fileSize_ = 0;
    int64_t pieceSize_ = 1;
    std::vector<uint8_t> state_;
    int64_t cursor_ = 0;  // no missing piece lies before it
    int64_t doneCount_ = 0;
    int64_t doneBytes_ = 0;
    int64_t missingCount_ = 0;
};

// ceil(a / b) for a >= 0 and b > 0, without the overflow of (a + b - 1) / b near INT64_MAX.
inline int64_t CeilDiv(int64_t a, int64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

// The least piece size AutoPieceSize chooses.
constexpr int64_t kSmallestAutoPiece = 16 * 1024;

// The piece size chosen for a file of `fileSize` bytes when none is set: a power of two
// between 16 KiB and 1 MiB, about 1/256 of the file, so that small files still spread over
// every connection and large ones keep the record short.
int64_t AutoPieceSize(int64_t fileSize);

}  // namespace multidl

#include "platform/multidl/PieceMap.h"

#include <algorithm>

namespace multidl {

PieceMap::PieceMap(int64_t fileSize, int64_t pieceSize)
    : fileSize_(fileSize),
      pieceSize_(pieceSize),
      state_(size_t(CeilDiv(fileSize, pieceSize)), kMissing),
      missingCount_(int64_t(state_.size())) {}

bool PieceMap::loadBitfield(const std::string& bits) {
    if (int64_t(bits.size()) != CeilDiv(pieceCount(), 8))
        return false;
    reset();
    for (int64_t i = 0; i < pieceCount(); ++i)
        if ((static_cast<unsigned char>(bits[size_t(i / 8)]) >> (7 - i % 8)) & 1)
            complete(i);
    return true;
}

std::string PieceMap::bitfield() const {
    std::string bits(size_t(CeilDiv(pieceCount(), 8)), '\0');
    for (int64_t i = 0; i < pieceCount(); ++i)
        if (state_[size_t(i)] == kDone)
            bits[size_t(i / 8)] =
                char(static_cast<unsigned char>(bits[size_t(i / 8)]) | (0x80u >> (i % 8)));
    return bits;
}

// An empty run, first equal to end, means nothing is missing, though pieces may still be assigned.
Run PieceMap::getRun(int64_t maxPieces) {
    int64_t n = pieceCount();
    while (cursor_ < n && state_[size_t(cursor_)] != kMissing)
        ++cursor_;
    Run r{cursor_, cursor_};
    while (r.end < n && r.end - r.first < maxPieces && state_[size_t(r.end)] == kMissing) {
        state_[size_t(r.end)] = kAssigned;
        ++r.end;
    }
    missingCount_ -= r.end - r.first;
    return r;
}

void PieceMap::cancel(int64_t first, int64_t end) {
    for (int64_t i = first; i < end; ++i) {
        // Pieces already done within the range keep their state.
        if (state_[size_t(i)] == kAssigned) {
            state_[size_t(i)] = kMissing;
            ++missingCount_;
        }
    }
    cursor_ = std::min(cursor_, first);
}

void PieceMap::complete(int64_t piece) {
    uint8_t& s = state_[size_t(piece)];
    if (s == kDone)
        return;
    // An assigned piece left the missing count in getRun; one restored by loadBitfield did not.
    if (s == kMissing)
        --missingCount_;
    s = kDone;
    ++doneCount_;
    doneBytes_ += pieceEnd(piece) - pieceBegin(piece);
}

void PieceMap::reset() {
    std::fill(state_.begin(), state_.end(), kMissing);
    cursor_ = 0;
    doneCount_ = 0;
    doneBytes_ = 0;
    missingCount_ = pieceCount();
}

int64_t AutoPieceSize(int64_t fileSize) {
    int64_t size = kSmallestAutoPiece;
    while (size < 1024 * 1024 && size * 256 < fileSize)
        size *= 2;
    return size;
}

}  // namespace multidl

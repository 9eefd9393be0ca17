#include "platform/multidl/Scheduler.h"

#include <algorithm>

namespace multidl {

namespace {

constexpr int64_t kProbeBytes = 1024 * 1024;  // first request; a multiple of any auto piece

}  // namespace

int64_t ProbeBytes(int64_t pieceSize, int piecesPerRequest) {
    return pieceSize > 0 ? pieceSize * piecesPerRequest : kProbeBytes;
}

void Scheduler::addLanes(int count) {
    lanes_.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        lanes_.emplace_back();
        lanes_.back().index = i;
    }
}

PieceMap& Scheduler::plan(int64_t fileSize, int64_t pieceSize) {
    pieces_.reset();
    return pieces_.emplace(fileSize, pieceSize);
}

bool Scheduler::takeWork(Lane& l, const Mode& m) {
    l.run = {};
    l.probe = false;
    l.bodyFill = 0;
    l.runEndByte = -1;
    if (!m.verified) {
        // Until the first answer has confirmed the size, one connection asks alone.
        if (l.index != 0)
            return false;
        l.probe = true;
        if (!pieces_) {
            l.reqFirst = 0;
            l.reqLast = ProbeBytes(pieceSize_, piecesPerRequest_) - 1;
            l.bodyOffset = 0;
            return true;
        }
    }
    if (m.single || m.stream)
        return takeWhole(l, m);
    if (!pieces_)
        return false;
    int64_t alive = std::count_if(lanes_.begin(), lanes_.end(),
                                  [](const Lane& k) { return k.phase != Lane::Phase::retired; });
    // Near the end the remaining pieces are shared out so that every connection gets some.
    int64_t share = std::max<int64_t>(1, (pieces_->missingCount() + alive - 1) / alive);
    Run r = pieces_->getRun(std::min<int64_t>(piecesPerRequest_, share));
    if (r.empty())
        r = steal(l);
    if (r.empty())
        return false;
    l.run = r;
    l.probe = !m.verified;
    l.pieceCursor = r.first;
    l.bodyOffset = pieces_->pieceBegin(r.first);
    l.runEndByte = pieces_->pieceEnd(r.end - 1);
    l.reqFirst = l.bodyOffset;
    l.reqLast = l.runEndByte - 1;
    return true;
}

// Nothing left in the queue: the second half of the largest run still ahead of another
// connection, so that the last seconds are not spent on one stream.
Run Scheduler::steal(const Lane& l) {
    Lane* donor = nullptr;
    int64_t best = 1;
    for (Lane& k : lanes_) {
        if (&k == &l || k.run.empty() || !k.busy())
            continue;
        int64_t cur = k.phase == Lane::Phase::receiving
                          ? pieces_->pieceOf(k.bodyOffset + int64_t(k.bodyFill))
                          : k.pieceCursor;
        int64_t left = k.run.end - cur;
        if (left > best) {
            best = left;
            donor = &k;
        }
    }
    if (donor == nullptr)
        return {};
    int64_t take = best / 2;
    Run r{donor->run.end - take, donor->run.end};
    donor->run.end -= take;
    donor->runEndByte = pieces_->pieceBegin(donor->run.end);
    return r;
}

// One connection at a time carries the rest of the file. It asks for it from where the file
// stopped when the server takes ranges; otherwise the answer brings the file from its start.
bool Scheduler::takeWhole(Lane& l, const Mode& m) {
    for (const Lane& k : lanes_)
        if (&k != &l && (k.busy() || k.phase == Lane::Phase::waiting))
            return false;
    l.reqFirst = l.reqLast = -1;
    l.bodyOffset = 0;
    if (m.stream) {
        if (m.rangesOk && m.bytesDone > 0)
            l.reqFirst = l.bodyOffset = m.bytesDone;
        return true;
    }
    Run r = pieces_->getRun(pieces_->pieceCount());
    if (r.empty())
        return false;
    l.run = r;
    l.pieceCursor = r.first;
    l.runEndByte = pieces_->pieceEnd(r.end - 1);
    if (m.rangesOk && r.first > 0) {
        l.reqFirst = l.bodyOffset = pieces_->pieceBegin(r.first);
        if (l.runEndByte < pieces_->fileSize())
            l.reqLast = l.runEndByte - 1;
    }
    return true;
}

void Scheduler::takeAnswered(Lane& l, int64_t lastByte) {
    int64_t n = lastByte + 1 >= pieces_->fileSize() ? pieces_->pieceCount()
                                                    : (lastByte + 1) / pieces_->pieceSize();
    l.run = pieces_->getRun(std::max<int64_t>(n, 1));
    l.pieceCursor = 0;
    l.runEndByte = pieces_->pieceEnd(l.run.end - 1);
    l.reqLast = std::min(l.reqLast, l.runEndByte - 1);
}

void Scheduler::takeAll(Lane& l) {
    l.run = pieces_->getRun(pieces_->pieceCount());
    l.pieceCursor = 0;
    l.runEndByte = pieces_->fileSize();
}

bool Scheduler::askRest(Lane& l, bool single) const {
    if (l.pieceCursor >= l.run.end || l.runLeft() <= 0)
        return false;
    l.reqFirst = l.bodyOffset;
    l.reqLast = l.runEndByte < pieces_->fileSize() || !single ? l.runEndByte - 1 : -1;
    return true;
}

bool Scheduler::completeWritten(Lane& l) {
    bool any = false;
    while (l.pieceCursor < l.run.end && pieces_->pieceEnd(l.pieceCursor) <= l.bodyOffset) {
        pieces_->complete(l.pieceCursor++);
        any = true;
    }
    return any;
}

int64_t Scheduler::giveBack(Lane& l, bool stream) {
    int64_t uncounted = 0;
    if (pieces_ && !l.run.empty() && !stream) {
        if (l.pieceCursor < l.run.end) {
            int64_t partial = l.bodyOffset - pieces_->pieceBegin(l.pieceCursor);
            if (partial > 0)
                uncounted = partial;
        }
        pieces_->cancel(l.pieceCursor, l.run.end);
    }
    l.run = {};
    l.bodyFill = 0;
    return uncounted;
}

}  // namespace multidl

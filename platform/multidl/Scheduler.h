// Hands out the file's pieces to the connections: the probe, runs of pieces, a fair share
// near the end, and at the very end half of the largest run still ahead of another
// connection. It sees each connection only as a Lane (its phase, its run and how far the
// bytes have come), never its socket.
#pragma once

#include "platform/multidl/PieceMap.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace multidl {

// One connection's work as the scheduler plans it.
struct Lane {
    enum class Phase {
        idle,       // nothing asked
        waiting,    // waiting to retry after a failure
        asking,     // connecting or waiting for a response head
        receiving,  // reading a body
        retired,    // failed too often; asks for nothing again
    };

    int index = 0;
    Phase phase = Phase::idle;
    bool probe = false;       // the request that learns the size
    Run run;                  // the pieces this connection fetches
    int64_t pieceCursor = 0;  // first piece of the run not yet done
    int64_t reqFirst = -1;    // requested bytes; -1: the whole file
    int64_t reqLast = -1;
    int64_t bodyOffset = 0;   // file offset of the first byte not yet written
    size_t bodyFill = 0;      // bytes received past it, not yet written
    int64_t runEndByte = -1;  // where this connection's work ends; -1: no bound

    bool busy() const { return phase == Phase::asking || phase == Phase::receiving; }
    int64_t runLeft() const {
        return runEndByte < 0 ? std::numeric_limits<int64_t>::max()
                              : runEndByte - (bodyOffset + int64_t(bodyFill));
    }
};

class Scheduler {
public:
    // What the download has learnt of the server, as the plan depends on it.
    struct Mode {
        bool verified = false;  // the server has confirmed the size (and validator)
        bool single = false;    // one connection: the server sends the whole file
        bool stream = false;    // size unknown: read to the end of the connection
        bool rangesOk = false;  // the server takes ranges
        int64_t bytesDone = 0;  // bytes in the file
    };

    Scheduler() = default;
    // `pieceSize` as set (0 or less: chosen from the file size); `piecesPerRequest` at least 1.
    Scheduler(int64_t pieceSize, int piecesPerRequest)
        : pieceSize_(pieceSize), piecesPerRequest_(piecesPerRequest) {}

    // Once, before any work is handed out: lanes are never added later, so references stay.
    void addLanes(int count);
    std::vector<Lane>& lanes() { return lanes_; }
    Lane& lane(int index) { return lanes_[size_t(index)]; }

    // The piece map, once the size is known.
    PieceMap* pieces() { return pieces_ ? &*pieces_ : nullptr; }
    const PieceMap* pieces() const { return pieces_ ? &*pieces_ : nullptr; }
    // A new map of missing pieces. Throws std::bad_alloc.
    PieceMap& plan(int64_t fileSize, int64_t pieceSize);
    void forget() { pieces_.reset(); }

    // The next request of `l`; false when it has nothing to do.
    bool takeWork(Lane& l, const Mode& m);
    // The probe's run once its answer has shown the size: the pieces up to `lastByte`.
    void takeAnswered(Lane& l, int64_t lastByte);
    // The whole file, on the one connection the server sends it on.
    void takeAll(Lane& l);
    // After an answer shorter than asked: asks for the rest of the run from the byte where it
    // ended (a piece counts only once it is whole). False when the run is done.
    bool askRest(Lane& l, bool single) const;
    // Marks done the pieces of the run that the bytes up to l.bodyOffset fill; true when any.
    bool completeWritten(Lane& l);
    // Returns the unfinished pieces of the run; the bytes of a piece begun but not finished,
    // which counted as done, are returned for the caller to uncount.
    int64_t giveBack(Lane& l, bool stream);

private:
    bool takeWhole(Lane& l, const Mode& m);
    // Half of the largest run still ahead of another lane, cut off its end.
    Run steal(const Lane& l);

    int64_t pieceSize_ = -1;
    int piecesPerRequest_ = 1;
    std::optional<PieceMap> pieces_;
    std::vector<Lane> lanes_;
};

// The bytes the probe asks for: a multiple of any piece size chosen for the file.
int64_t ProbeBytes(int64_t pieceSize, int piecesPerRequest);

}  // namespace multidl

// Hands out the file's pieces to the connections: the probe, runs of pieces, a fair share
// near the end, and at the very end half of the largest run still ahead of another
// connection. It sees each connection only as a Lane (its phase, its run and how far the
// bytes have come), never its socket.
#pragma once

#include "platform/multidl/PieceMap.h"

#include <array>
#include <chrono>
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
    // A request sent while the present body still arrives, whose answer follows it on the
    // connection: its pieces and bytes. Empty: none.
    Run next;
    int64_t nextFirst = -1;
    int64_t nextLast = -1;
    bool ready = false;  // open to the origin the next request goes to

    // The connection's rate, measured as its bodies arrive.
    int64_t received = 0;  // body bytes it has brought
    double rate = 0;       // body bytes per second over the last samples; 0 until measured
    std::chrono::steady_clock::time_point asked;  // when the present request went out
    int64_t askedReceived = 0;                    // `received` then
    int64_t tickReceived = 0;                     // `received` at the last measure
    bool measuring = false;  // in a body at the last measure, so the next can take a rate
    // The most body bytes one wake-up has read: how far the server may be past what has
    // been read (a paced server's burst, or what a fast one queues between reads).
    int64_t burst = 0;
    // The last samples of bytes and seconds: a window of about two seconds, as a server that
    // paces its sending (once a second, for nginx) makes quarter-second rates swing wildly.
    static constexpr int kSamples = 8;
    std::array<int64_t, kSamples> sampleBytes{};
    std::array<double, kSamples> sampleSeconds{};
    int samples = 0;  // how many were ever taken
    void addSample(int64_t bytes, double seconds);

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
        double roundTrip = 0;   // seconds, the shortest connect seen; 0 while unknown
        bool https = false;     // a new connection needs a TLS handshake too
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
    // A next request for `l` from the queue alone, to send before its body ends; false when
    // there is none to take.
    bool takeNext(Lane& l, const Mode& m);
    // The next request's answer is due: it becomes the lane's run.
    void promoteNext(Lane& l);
    // The next request's answer will not be read: its pieces go back to the queue.
    void dropNext(Lane& l);
    // Marks done the pieces of the run that the bytes up to l.bodyOffset fill; true when any.
    bool completeWritten(Lane& l);
    // Moves the run past the pieces that the bytes up to l.bodyOffset fill and returns them,
    // to be marked done (complete) once those bytes are in the file. Until then they are
    // neither in the run nor in the queue.
    Run passWritten(Lane& l);
    void complete(const Run& r);
    // Returns the unfinished pieces of the run and the next request's; the bytes of a piece
    // begun but not finished, which counted as done, are returned for the caller to uncount.
    int64_t giveBack(Lane& l, bool stream);

    // The rates: every tick (`seconds` since the last), and when a response has ended.
    void measure(double seconds);
    void answered(Lane& l, std::chrono::steady_clock::time_point now);
    // The last resort when takeWork finds nothing: `l` takes over the rest of a far slower
    // lane's last piece from where that one has got to. The slower lane, whose run is then
    // done and whose response must be cut, or nothing.
    Lane* takeOver(Lane& l, const Mode& m);
    // Gives back to the queue what a slow lane would bring long after the others are done;
    // such a lane is cut where its run now ends.
    void replan(const Mode& m);

private:
    bool takeWhole(Lane& l, const Mode& m);
    int64_t requestPieces(const Lane& l) const;
    // The end of the run that another lane would finish last, cut off it.
    Run steal(const Lane& l, const Mode& m);
    // Bytes of its run that lane k has still to bring.
    int64_t bytesAhead(const Lane& k) const;
    // A lane's measured rate, or the mean of those measured; 0 while none is.
    double expectedRate(const Lane& k) const;
    // Seconds before a request of `l` brings its first byte.
    static double startDelay(const Lane& l, const Mode& m);

    int64_t pieceSize_ = -1;
    int piecesPerRequest_ = 1;
    std::optional<PieceMap> pieces_;
    std::vector<Lane> lanes_;
};

// The bytes the probe asks for: a multiple of any piece size chosen for the file.
int64_t ProbeBytes(int64_t pieceSize, int piecesPerRequest);

}  // namespace multidl

#include "platform/multidl/Scheduler.h"

#include <algorithm>

namespace multidl {

namespace {

constexpr int64_t kProbeBytes = 1024 * 1024;  // first request; a multiple of any auto piece
// A lane is slow, to be cut and its work planned again, below this fraction of the others'.
constexpr double kSlowFactor = 3;
// The rate of a connection that brought nothing over its samples (0 means not measured).
constexpr double kStalledRate = 1;

// Whether lane k is slow next to `rate`: by its rate of late and over its whole present
// answer, which a server's once-a-second bursts or a pause cannot sway.
bool SlowerThan(const Lane& k, double rate) {
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - k.asked).count();
    double answer = took > 0 ? double(k.received - k.askedReceived) / took : 0;
    return k.rate * kSlowFactor <= rate && answer * kSlowFactor <= rate;
}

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
    Run r = pieces_->getRun(requestPieces(l));
    if (r.empty())
        r = steal(l, m);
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

bool Scheduler::takeNext(Lane& l, const Mode& m) {
    if (!pieces_ || !m.verified || m.single || m.stream || !m.rangesOk || !l.next.empty())
        return false;
    Run r = pieces_->getRun(requestPieces(l));
    if (r.empty())
        return false;
    l.next = r;
    l.nextFirst = pieces_->pieceBegin(r.first);
    l.nextLast = pieces_->pieceEnd(r.end - 1) - 1;
    return true;
}

void Scheduler::promoteNext(Lane& l) {
    l.run = l.next;
    l.probe = false;
    l.pieceCursor = l.run.first;
    l.bodyOffset = l.nextFirst;
    l.bodyFill = 0;
    l.runEndByte = l.nextLast + 1;
    l.reqFirst = l.nextFirst;
    l.reqLast = l.nextLast;
    l.next = {};
}

void Scheduler::dropNext(Lane& l) {
    if (pieces_ && !l.next.empty())
        pieces_->cancel(l.next.first, l.next.end);
    l.next = {};
}

// Pieces for the next request: the most one request asks for, but near the end only what
// this lane can bring at its rate in the time the whole rest takes at everyone's, so that the
// connections finish together.
int64_t Scheduler::requestPieces(const Lane& l) const {
    double all = 0;
    int64_t ahead = pieces_->missingCount() * pieces_->pieceSize();
    int64_t alive = 0;
    for (const Lane& k : lanes_) {
        if (k.phase == Lane::Phase::retired)
            continue;
        ++alive;
        all += expectedRate(k);
        if (&k != &l)
            ahead += bytesAhead(k);
    }
    const double mine = expectedRate(l);
    if (all <= 0 || mine <= 0) {
        // No rates yet: the remaining pieces are shared out so that every connection gets some.
        int64_t share = std::max<int64_t>(1, (pieces_->missingCount() + alive - 1) / alive);
        return std::min<int64_t>(piecesPerRequest_, share);
    }
    double fit = double(ahead) / all * mine / double(pieces_->pieceSize());
    return std::clamp<int64_t>(int64_t(fit + 0.5), 1, piecesPerRequest_);
}

// Nothing left in the queue: the end of the run that another lane would finish last, as much
// of it as makes both end together given their rates and the round trips before this lane's
// first byte (half of it while the rates are not known), so that the last seconds are not
// spent on one stream. Nothing when no split would end sooner.
Run Scheduler::steal(const Lane& l, const Mode& m) {
    Lane* donor = nullptr;
    double longest = 0;
    int64_t donorLeft = 0;  // pieces ahead of the donor, the one it is in included
    for (Lane& k : lanes_) {
        // A run with a next request behind it is not cut: that answer would be lost too.
        if (&k == &l || k.run.empty() || !k.busy() || !k.next.empty())
            continue;
        // The server may have sent up to a burst past what has been read: the donor keeps
        // that, or the cut would throw it away.
        int64_t from = k.phase == Lane::Phase::receiving ? k.bodyOffset + int64_t(k.bodyFill)
                                                         : pieces_->pieceBegin(k.pieceCursor);
        if (from + k.burst >= k.runEndByte)
            continue;
        int64_t left = k.run.end - pieces_->pieceOf(from + k.burst);
        if (left <= 1)
            continue;
        double rate = expectedRate(k);
        double time = rate > 0 ? double(bytesAhead(k)) / rate : double(left);
        if (donor == nullptr || time > longest) {
            donor = &k;
            longest = time;
            donorLeft = left;
        }
    }
    if (donor == nullptr)
        return {};
    int64_t take = donorLeft / 2;
    const double mine = expectedRate(l);
    const double theirs = expectedRate(*donor);
    if (mine > 0 && theirs > 0) {
        double bytes = double(bytesAhead(*donor));
        double keep = (startDelay(l, m) + bytes / mine) / (1 / theirs + 1 / mine);
        take = std::min<int64_t>(donorLeft - 1,
                                 int64_t((bytes - keep) / double(pieces_->pieceSize())));
        if (take < 1)
            return {};
    }
    Run r{donor->run.end - take, donor->run.end};
    donor->run.end -= take;
    donor->runEndByte = pieces_->pieceBegin(donor->run.end);
    return r;
}

Lane* Scheduler::takeOver(Lane& l, const Mode& m) {
    if (!pieces_ || !m.verified || m.single || m.stream || l.rate <= 0)
        return nullptr;
    const double mine = l.rate;
    const double delay = startDelay(l, m);
    Lane* slow = nullptr;
    double gain = 0;
    for (Lane& k : lanes_) {
        if (&k == &l || k.phase != Lane::Phase::receiving || k.run.empty() || k.rate <= 0 ||
            !SlowerThan(k, mine) || k.bodyFill > 0)
            continue;
        if (pieces_->pieceOf(k.bodyOffset) != k.run.end - 1 || !k.next.empty())
            continue;  // more than its last piece ahead: steal() shares that out
        const double rest = double(k.runEndByte - k.bodyOffset);
        const double saved = rest / k.rate - (delay + rest / mine);
        if (saved > gain) {
            gain = saved;
            slow = &k;
        }
    }
    // Worth cutting the slow one only when it saves more than a few round trips.
    if (slow == nullptr || gain < 4 * m.roundTrip)
        return nullptr;
    l.run = {slow->run.end - 1, slow->run.end};
    l.probe = false;
    l.pieceCursor = l.run.first;
    l.bodyOffset = slow->bodyOffset;
    l.runEndByte = slow->runEndByte;
    l.reqFirst = l.bodyOffset;
    l.reqLast = l.runEndByte - 1;
    // Its earlier pieces are done, the bytes of the last one so far count, and the rest of
    // that piece is l's now.
    slow->run = {};
    return slow;
}

void Scheduler::replan(const Mode& m) {
    if (!pieces_ || !m.verified || m.single || m.stream)
        return;
    double all = 0;
    int64_t ahead = pieces_->missingCount() * pieces_->pieceSize();
    for (const Lane& k : lanes_) {
        if (k.phase == Lane::Phase::retired)
            continue;
        all += expectedRate(k);
        ahead += bytesAhead(k);
    }
    if (all <= 0)
        return;
    const double finish = double(ahead) / all;  // seconds, at the present rates
    // A margin for noise in the rates, and for the round trips a cut lane needs to ask again
    // (its share of the link goes to the others meanwhile).
    const double slack = 0.2 * finish + 4 * m.roundTrip;
    for (Lane& k : lanes_) {
        if (k.phase != Lane::Phase::receiving || k.run.empty() || k.rate <= 0 || !k.next.empty())
            continue;
        // Rates on a lossy link swing by half and back: only a lane far below the others is
        // slow, and cutting one that is not costs it a new connection for nothing.
        double others = 0;
        int n = 0;
        for (const Lane& o : lanes_)
            if (&o != &k && o.rate > 0 && o.phase != Lane::Phase::retired) {
                others += o.rate;
                ++n;
            }
        if (n == 0 || !SlowerThan(k, others / n))
            continue;
        const int64_t at = k.bodyOffset + int64_t(k.bodyFill);
        if (double(k.runEndByte - at) / k.rate <= finish + slack)
            continue;
        int64_t end = pieces_->pieceOf(at + int64_t(k.rate * finish)) + 1;
        if (end >= k.run.end - 1)
            continue;  // less than two pieces to give: not worth a cut
        pieces_->cancel(end, k.run.end);
        k.run.end = end;
        k.runEndByte = pieces_->pieceBegin(end);
    }
}

void Lane::addSample(int64_t bytes, double seconds) {
    const size_t at = size_t(samples++ % kSamples);
    sampleBytes[at] = bytes;
    sampleSeconds[at] = seconds;
    int64_t sum = 0;
    double time = 0;
    for (size_t i = 0; i < size_t(std::min(samples, kSamples)); ++i) {
        sum += sampleBytes[i];
        time += sampleSeconds[i];
    }
    // A connection that has brought nothing of late is measured, and slow, not unknown.
    rate = time > 0 ? std::max(double(sum) / time, kStalledRate) : rate;
}

void Scheduler::measure(double seconds) {
    for (Lane& k : lanes_) {
        const bool inBody = k.phase == Lane::Phase::receiving;
        if (seconds > 0 && k.measuring && inBody)
            k.addSample(k.received - k.tickReceived, seconds);
        k.measuring = inBody;
        k.tickReceived = k.received;
    }
}

// An answer too short for a tick to see still tells the lane's rate. One that came at once
// (a server that paces its sending has a new answer's first second ready) adds its bytes
// but next to no time, so it moves a rate measured over seconds only a little.
void Scheduler::answered(Lane& l, std::chrono::steady_clock::time_point now) {
    double took = std::chrono::duration<double>(now - l.asked).count();
    int64_t got = l.received - l.askedReceived;
    if (took > 0 && got > 0)
        l.addSample(got, took);
    // The next tick starts afresh rather than counting these bytes again.
    l.measuring = false;
    l.tickReceived = l.received;
}

int64_t Scheduler::bytesAhead(const Lane& k) const {
    if (k.run.empty() || !k.busy())
        return 0;
    int64_t from = k.phase == Lane::Phase::receiving ? k.bodyOffset + int64_t(k.bodyFill)
                                                     : pieces_->pieceBegin(k.pieceCursor);
    int64_t next = k.next.empty() ? 0 : k.nextLast + 1 - k.nextFirst;
    return std::max<int64_t>(0, k.runEndByte - from) + next;
}

double Scheduler::expectedRate(const Lane& k) const {
    if (k.rate > 0)
        return k.rate;
    double sum = 0;
    int n = 0;
    for (const Lane& o : lanes_)
        if (o.rate > 0 && o.phase != Lane::Phase::retired) {
            sum += o.rate;
            ++n;
        }
    return n > 0 ? sum / n : 0;
}

// The request, and on a new connection the connect and the TLS handshake too.
double Scheduler::startDelay(const Lane& l, const Mode& m) {
    int trips = l.ready ? 1 : m.https ? 3 : 2;
    return trips * m.roundTrip;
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
    Run r = passWritten(l);
    complete(r);
    return !r.empty();
}

Run Scheduler::passWritten(Lane& l) {
    Run r{l.pieceCursor, l.pieceCursor};
    while (l.pieceCursor < l.run.end && pieces_->pieceEnd(l.pieceCursor) <= l.bodyOffset)
        ++l.pieceCursor;
    r.end = l.pieceCursor;
    return r;
}

void Scheduler::complete(const Run& r) {
    for (int64_t i = r.first; i < r.end; ++i)
        pieces_->complete(i);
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
    dropNext(l);
    l.run = {};
    l.bodyFill = 0;
    return uncounted;
}

}  // namespace multidl

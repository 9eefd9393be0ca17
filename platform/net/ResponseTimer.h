// How long a client may wait for the bytes of a response. Each wait is bounded by the
// receive time-out, but a server that sends one byte before each time-out runs out would
// hold the client for as long as it trickles; so the whole head must also arrive by a
// deadline, and the body must keep a lowest pace, as curl's --speed-limit and
// --speed-time ask.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace netkit {

// A body that brings fewer than bytesPerSecond * windowMs / 1000 bytes in windowMs of
// waiting for them has stalled. Only time spent waiting for the network counts, so a
// caller that reads slowly is not taken for a slow server. 0 in either turns it off.
struct LowSpeedLimit {
    uint32_t bytesPerSecond = 1024;
    int windowMs = 30000;
};

// The head's deadline when the receive time-out waits without limit.
inline constexpr int kUnboundedHeadMs = 30000;

class ResponseTimer {
public:
    // `receiveMs`: the longest wait for any byte; 0 or less waits without limit.
    explicit ResponseTimer(int receiveMs = 30000, LowSpeedLimit limit = {});

    // The head's deadline runs from now: the receive time-out (or kUnboundedHeadMs).
    void StartHead();
    // The body's pace is measured from now.
    void StartBody();

    // The bound of the next wait for bytes, in milliseconds (-1: without limit, 0: the
    // head's deadline has passed). The wait is taken to start now.
    [[nodiscard]] int NextWait();
    // After the wait that NextWait bounded: `bytes` arrived, or with `timedOut` none came
    // in time. False when the response has run out of time (the receive time-out, the
    // head's deadline, or a window of the body below the limit). `again`: the wait ended
    // only because a window of the body closed, and the next one may begin.
    [[nodiscard]] bool Count(size_t bytes, bool timedOut, bool& again);

private:
    using Clock = std::chrono::steady_clock;
    bool PaceOn() const { return limit_.bytesPerSecond > 0 && limit_.windowMs > 0; }

    int receiveMs_;
    LowSpeedLimit limit_;
    bool inBody_ = false;
    Clock::time_point headDeadline_;
    Clock::time_point waitStart_;
    bool idleBound_ = false;    // the last wait was bounded by the receive time-out
    Clock::duration waited_{};  // waiting in the body's current window
    uint64_t bytes_ = 0;        // bytes in the body's current window
};

}  // namespace netkit

#include "platform/net/ResponseTimer.h"

#include <algorithm>

namespace netkit {

namespace {

// Rounded up, so that a wait never ends before the time it is meant to reach.
int CeilMs(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT32_MAX));
}

}  // namespace

ResponseTimer::ResponseTimer(int receiveMs, LowSpeedLimit limit)
    : receiveMs_(receiveMs), limit_(limit) {
    StartHead();
}

void ResponseTimer::StartHead() {
    inBody_ = false;
    headDeadline_ =
        Clock::now() + std::chrono::milliseconds(receiveMs_ > 0 ? receiveMs_ : kUnboundedHeadMs);
}

void ResponseTimer::StartBody() {
    inBody_ = true;
    waited_ = {};
    bytes_ = 0;
}

int ResponseTimer::NextWait() {
    waitStart_ = Clock::now();
    int idle = receiveMs_ > 0 ? receiveMs_ : -1;
    int bound = -1;
    if (!inBody_)
        bound = CeilMs(headDeadline_ - waitStart_);
    else if (PaceOn())
        bound = CeilMs(std::chrono::milliseconds(limit_.windowMs) - waited_);
    idleBound_ = idle >= 0 && (bound < 0 || idle <= bound);
    return idleBound_ ? idle : bound;
}

bool ResponseTimer::Count(size_t bytes, bool timedOut, bool& again) {
    again = false;
    Clock::time_point now = Clock::now();
    if (!inBody_)
        return !timedOut && now < headDeadline_;
    if (PaceOn()) {
        waited_ += now - waitStart_;
        bytes_ += bytes;
        if (waited_ >= std::chrono::milliseconds(limit_.windowMs)) {
            uint64_t wanted =
                uint64_t{limit_.bytesPerSecond} * static_cast<uint64_t>(limit_.windowMs) / 1000;
            if (bytes_ < wanted)
                return false;
            waited_ = {};
            bytes_ = 0;
        }
    }
    if (!timedOut)
        return true;
    again = !idleBound_;
    return again;
}

}  // namespace netkit

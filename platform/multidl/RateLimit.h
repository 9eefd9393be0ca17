// The download-wide rate limit, and the count of body bytes it has let through.
// The limit is a bucket of a quarter second's bytes, refilled as time passes, so a stall
// earns no burst later and no read takes more than the bucket holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

namespace multidl {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // `limit` bytes per second; 0 or less: none. The bucket starts full.
    void start(int64_t limit) {
        limit_ = limit;
        refilled_ = Clock::now();
        tokens_ = double(limit) / 4;
    }
    bool limited() const { return limit_ > 0; }

    // The bytes a read may take now.
    int64_t allowance() {
        if (limit_ <= 0)
            return std::numeric_limits<int64_t>::max();
        auto now = Clock::now();
        double limit = double(limit_);
        tokens_ = std::min(
            limit / 4, tokens_ + limit * std::chrono::duration<double>(now - refilled_).count());
        refilled_ = now;
        return int64_t(tokens_);
    }
    // How long an empty bucket takes to hold a block worth a wake-up, not just a few bytes.
    Clock::duration refillWait(double smallestBlock) const {
        double limit = double(limit_);
        double want = std::min(limit / 4, std::max(limit / 50, smallestBlock));
        auto wait = std::chrono::duration<double>((want - tokens_) / limit);
        return std::chrono::duration_cast<Clock::duration>(wait) + std::chrono::milliseconds(1);
    }
    // `n` body bytes have arrived.
    void spend(int64_t n) {
        received_ += n;
        tokens_ -= double(n);
    }
    int64_t received() const { return received_; }

private:
    int64_t limit_ = 0;
    double tokens_ = 0;
    Clock::time_point refilled_;
    int64_t received_ = 0;  // bytes of bodies received, for the rate
};

}  // namespace multidl

// A TCP forwarder on 127.0.0.1 that paces what the server sends on each connection to a
// fixed rate, and counts how many connections are open at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

class PacingProxy {
public:
    PacingProxy(uint16_t upstreamPort, int64_t bytesPerSecond);
    ~PacingProxy();
    uint16_t port() const { return port_; }
    int maxConnections() const { return max_; }
    void resetMax() { max_ = open_.load(); }

private:
    void acceptLoop();
    void relay(int client);

    uint16_t upstream_;
    int64_t rate_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<int> max_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<std::thread> threads_;
};

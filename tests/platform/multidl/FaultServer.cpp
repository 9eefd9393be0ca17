#include "platform/multidl/FaultServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// `name` must be lower case. The search runs on a lowered copy but the value is cut from the
// original, so an ETag or credentials keep their case. Requiring a line break before the name
// keeps "range" from matching inside "if-range". A missing field gives an empty string.
std::string Field(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    auto pos = lower.find("\r\n" + name + ":");
    if (pos == std::string::npos)
        return {};
    // Skips the line break, the name and the colon: 8 characters for "range".
    pos += name.size() + 3;
    auto end = head.find("\r\n", pos);
    std::string v = head.substr(pos, end - pos);
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

}  // namespace

FaultServer::FaultServer(std::string content) : content_(std::move(content)) {
    // The port is left at zero, so the system picks a free one and getsockname reads it back. The
    // thread starts last, once the socket listens and the port is known.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultServer::~FaultServer() {
    {
        // The flag and the shutdowns share one lock with acceptLoop, so a new connection is either
        // in openFds_ already or finds stopping_ set. A worker also removes and closes its
        // descriptor under this lock, so no reused number is shut down here.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (int fd : openFds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // Only the accepting thread adds workers, so once it has ended workers_ can be walked without
    // the lock.
    acceptThread_.join();
    ::close(listenFd_);
    for (auto& t : workers_)
        t.join();
}

// Restarts the counting of skipped and faulty requests, even when the same plan is set again.
void FaultServer::setPlan(const FaultPlan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_ = plan;
    faultsLeft_ = plan.faultyRequests;
    served_ = 0;
}

// Leaves the fault counts alone. A client resuming with the old tag in If-Range then gets the
// whole new content with 200. A later setPlan replaces the tag given here.
void FaultServer::setContent(std::string content, std::string etag) {
    std::lock_guard<std::mutex> lock(mutex_);
    content_ = std::move(content);
    plan_.etag = std::move(etag);
}

std::string FaultServer::lastProxyAuthorization() {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxyAuthorization_;
}

std::vector<std::string> FaultServer::targets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
}

std::vector<std::string> FaultServer::rangesAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
}

void FaultServer::resetCounters() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.clear();
        ranges_.clear();
    }
    bodyBytes_ = 0;
    requests_ = 0;
    pipelined_ = 0;
    maxConnections_ = connections_.load();
}

void FaultServer::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        int now = ++connections_;
        stopCv_.notify_all();
        int seen = maxConnections_;
        while (now > seen && !maxConnections_.compare_exchange_weak(seen, now)) {
        }
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FaultServer::serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string buf;
    auto done = [&] {
        --connections_;
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.remove(fd);
        ::close(fd);
    };
    for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            char tmp[4096];
            ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
            if (n <= 0)
                return done();
            buf.append(tmp, size_t(n));
        }
        std::string head = buf.substr(0, end + 2);
        buf.erase(0, end + 4);
        if (head.rfind("CONNECT ", 0) == 0) {
            // Play the proxy and the server behind it at once.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                proxyAuthorization_ = Field(head, "proxy-authorization");
            }
            ++tunnels_;
            std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            if (!SendAll(fd, ok.data(), ok.size()))
                return done();
            continue;
        }
        ++requests_;

        FaultPlan plan;
        std::string content;
        bool faulty = false;
        bool firstRequest = false;
        std::string target = head.substr(head.find(' ') + 1);
        target.resize(target.find(' '));
        std::string range = Field(head, "range");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plan = plan_;
            content = content_;
            firstRequest = served_ == 0;
            if (served_++ >= plan_.skipRequests && faultsLeft_ > 0) {
                --faultsLeft_;
                faulty = true;
            }
            targets_.push_back(target);
            ranges_.push_back(range);
        }
        // Waits `d` unless the server stops first; false when it stops.
        auto pause = [&](std::chrono::steady_clock::duration d) {
            std::unique_lock<std::mutex> lock(mutex_);
            return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
        };
        if (firstRequest) {
            if (plan.firstAnswerWaitsForConnections > 0) {
                std::unique_lock<std::mutex> lock(mutex_);
                // Connections are counted as they are accepted, under this lock.
                stopCv_.wait_for(lock, std::chrono::seconds(5), [&] {
                    return stopping_ || connections_ >= plan.firstAnswerWaitsForConnections;
                });
            }
            connectionsAtFirstAnswer_ = connections_.load();
        }
        // Holds the connection silent until the client gives up or the server stops.
        auto hold = [&] {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    char tmp[256];
                    if (::recv(fd, tmp, sizeof(tmp), 0) <= 0)
                        return done();
                }
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_)
                    break;
            }
            done();
        };
        if (faulty && plan.holdHead)
            return hold();
        auto sendHead = [&](const std::string& text) {
            if (!faulty || plan.headByteMs <= 0)
                return SendAll(fd, text.data(), text.size());
            for (char ch : text)
                if (!pause(std::chrono::milliseconds(plan.headByteMs)) || !SendAll(fd, &ch, 1))
                    return false;
            return true;
        };
        if (!plan.interim.empty() && !SendAll(fd, plan.interim.data(), plan.interim.size()))
            return done();
        if (!plan.redirectFrom.empty() && target == plan.redirectFrom) {
            std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + plan.redirectTo +
                                "\r\nContent-Length: 0\r\n\r\n";
            if (!sendHead(reply))
                return done();
            continue;
        }
        int64_t size = int64_t(content.size());
        int64_t first = 0, last = size - 1;
        bool partial = false;
        std::string ifRange = Field(head, "if-range");
        if (plan.ranges && !(faulty && plan.ignoreRange) && range.rfind("bytes=", 0) == 0 &&
            (ifRange.empty() || ifRange == plan.etag ||
             (!plan.lastModified.empty() && ifRange == plan.lastModified))) {
            first = std::stoll(range.substr(6));
            auto dash = range.find('-');
            if (dash + 1 < range.size())
                last = std::min<int64_t>(std::stoll(range.substr(dash + 1)), size - 1);
            if (faulty && plan.rangeToEnd)
                last = size - 1;
            if (faulty && plan.shortRange >= 0)
                last = std::min(last, first + plan.shortRange - 1);
            partial = true;
        }
        std::string reply;
        if (partial && first >= size) {
            reply = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                    std::to_string(size) + "\r\nContent-Length: 0\r\n\r\n";
            if (!sendHead(reply))
                return done();
            continue;
        }
        int64_t length = last - first + 1;
        bool chunked = !partial && plan.chunked;
        bool untilClose = !partial && plan.noLength && !chunked;
        bool closing = untilClose;
        if (partial) {
            int64_t shown = faulty && plan.wrongContentRange ? first + 1 : first;
            reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                    std::to_string(shown) + "-" + std::to_string(shown + length - 1) + "/" +
                    std::to_string(size) + "\r\n";
        } else {
            reply = "HTTP/1.1 200 OK\r\n";
            if (plan.advertiseRanges)
                reply += "Accept-Ranges: bytes\r\n";
        }
        if (chunked)
            reply += "Transfer-Encoding: chunked\r\n";
        else if (!untilClose)
            reply += "Content-Length: " + std::to_string(length) + "\r\n";
        if (!plan.etag.empty())
            reply += "ETag: " + plan.etag + "\r\n";
        if (!plan.lastModified.empty())
            reply += "Last-Modified: " + plan.lastModified + "\r\n";
        reply += closing ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (!sendHead(reply))
            return done();
        int64_t limit = length;
        if (faulty && plan.resetAfter >= 0)
            limit = std::min(limit, plan.resetAfter);
        if (faulty && plan.stallAfter >= 0)
            limit = std::min(limit, plan.stallAfter);
        if (faulty && plan.finAfter >= 0)
            limit = std::min(limit, plan.finAfter);
        auto start = std::chrono::steady_clock::now();
        int64_t sent = 0;
        const int64_t pace = faulty && plan.faultyBytesPerSecond > 0 ? plan.faultyBytesPerSecond
                                                                     : plan.bytesPerSecond;
        while (sent < limit) {
            int64_t chunk = std::min<int64_t>(limit - sent, 64 * 1024);
            if (pace > 0) {
                chunk = std::min<int64_t>(chunk, std::max<int64_t>(pace / 50, 1024));
                auto due = start + std::chrono::microseconds(sent * 1000000 / pace);
                std::unique_lock<std::mutex> lock(mutex_);
                if (stopCv_.wait_until(lock, due, [this] { return stopping_; }))
                    return lock.unlock(), done();
            }
            if (chunked) {
                char line[64];
                int n = std::snprintf(line, sizeof(line), "%llx;n=%lld\r\n",
                                      static_cast<unsigned long long>(chunk),
                                      static_cast<long long>(sent));
                if (!SendAll(fd, line, size_t(n)))
                    return done();
            }
            if (!SendAll(fd, content.data() + first + sent, size_t(chunk)))
                return done();
            if (chunked && !SendAll(fd, "\r\n", 2))
                return done();
            sent += chunk;
            bodyBytes_ += chunk;
        }
        if (sent < length) {
            if (faulty && plan.resetAfter >= 0) {
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                return done();
            }
            if (faulty && plan.finAfter >= 0)
                return done();
            return hold();
        }
        if (chunked) {
            const char tail[] = "0\r\nX-Trailer: 1\r\n\r\n";
            if (!SendAll(fd, tail, sizeof(tail) - 1))
                return done();
        }
        if (closing || (faulty && plan.closeAfterAnswer))
            return done();
        char peek;
        if (buf.find("\r\n\r\n") != std::string::npos ||
            ::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
            ++pipelined_;
            if (plan.dropsEarlyRequests) {
                buf.clear();
                char tmp[4096];
                while (::recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT) > 0) {
                }
            }
        }
    }
}

}  // namespace testsupport

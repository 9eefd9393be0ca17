// Test servers for downloads: a file body served with byte ranges by the in-process
// server (with pacing, a gate that holds every reply, and counts of body bytes sent), and
// real nginx serving a folder with an access log of the body bytes it sent.
#pragma once

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "support/NginxServer.h"
#include "support/TestHttpServer.h"

namespace downloadtest {

// Reproducible bytes that no piece of which repeats another.
inline std::string MakeBody(size_t size, unsigned seed = 1) {
    std::mt19937_64 gen(seed);
    std::string body(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t v = gen();
        std::memcpy(body.data() + i, &v, std::min<size_t>(8, size - i));
    }
    return body;
}

inline std::string Sha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

struct RangeServerOptions {
    size_t chunk = 64 * 1024;            // body bytes per write
    std::chrono::milliseconds pause{0};  // between writes
    bool withLength = true;              // false: no length, no ranges, close at end
    int status = 200;                    // another status answers every request with it
};

class RangeServer {
public:
    explicit RangeServer(std::string body, RangeServerOptions options = {})
        : body_(std::move(body)), options_(options) {
        server_.HandleDefault([this](const testsupport::HttpRequest& req,
                                     testsupport::HttpConnection& conn) { Serve(req, conn); });
    }
    ~RangeServer() { Open(); }

    std::string Url(const std::string& path = "/file.bin") const { return server_.Url(path); }
    std::wstring WideUrl(const std::string& path = "/file.bin") const {
        return server_.WideUrl(path);
    }
    testsupport::TestHttpServer& Server() { return server_; }
    int64_t BodyBytesSent() const { return sent_.load(); }

    // While held, every reply waits before it sends anything.
    void Hold() {
        std::lock_guard<std::mutex> g(mutex_);
        held_ = true;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    int Waiting() const { return waiting_.load(); }

private:
    void Serve(const testsupport::HttpRequest& req, testsupport::HttpConnection& conn) {
        {
            std::unique_lock<std::mutex> g(mutex_);
            ++waiting_;
            cv_.wait(g, [this] { return !held_; });
            --waiting_;
        }
        if (options_.status != 200) {
            conn.Send(testsupport::Response(options_.status, "no"));
            return;
        }
        const int64_t size = static_cast<int64_t>(body_.size());
        int64_t first = 0;
        int64_t last = size - 1;
        const std::string range = req.Header("Range");
        bool partial = false;
        if (options_.withLength && range.rfind("bytes=", 0) == 0) {
            const std::string bounds = range.substr(6);
            const size_t dash = bounds.find('-');
            first = std::stoll(bounds.substr(0, dash));
            if (dash + 1 < bounds.size()) {
                last = std::min<int64_t>(last, std::stoll(bounds.substr(dash + 1)));
            }
            partial = true;
        }
        std::ostringstream head;
        if (partial) {
            head << "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " << first << "-" << last
                 << "/" << size << "\r\nContent-Length: " << (last - first + 1) << "\r\n";
        } else if (options_.withLength) {
            head << "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " << size << "\r\n";
        } else {
            head << "HTTP/1.1 200 OK\r\nConnection: close\r\n";
        }
        head << "Content-Type: application/octet-stream\r\n\r\n";
        if (!conn.Send(head.str())) {
            return;
        }
        if (req.method == "HEAD") {
            return;
        }
        for (int64_t pos = first; pos <= last;) {
            const int64_t n =
                std::min<int64_t>(static_cast<int64_t>(options_.chunk), last - pos + 1);
            if (!conn.Send(std::string_view(body_).substr(pos, n))) {
                return;
            }
            sent_ += n;
            pos += n;
            if (options_.pause.count() > 0 && pos <= last && !conn.Pause(options_.pause)) {
                return;
            }
        }
        if (!options_.withLength) {
            conn.Close();
        }
    }

    std::string body_;
    RangeServerOptions options_;
    std::atomic<int64_t> sent_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    std::atomic<int> waiting_{0};
    testsupport::TestHttpServer server_;  // last: stopped first, before what it serves from
};

// Real nginx serving `root` over HTTPS (and plain HTTP), each connection limited to
// `ratePerConnection` bytes per second when non-zero, logging the body bytes of every
// response to a file of its own.
class NginxFiles {
public:
    NginxFiles(const std::filesystem::path& root, const std::filesystem::path& logDir,
               const std::string& ratePerConnection = "", const std::string& extraConfig = "")
        : log_(logDir / "bytes.log") {
        testsupport::NginxOptions options;
        options.root = root.string();
        options.plainHttp = true;
        options.httpConfig = "log_format bytes '$body_bytes_sent $status \"$http_range\"';";
        options.serverConfig = "access_log " + log_.string() + " bytes;";
        if (!ratePerConnection.empty()) {
            options.serverConfig += " limit_rate " + ratePerConnection + ";";
        }
        options.serverConfig += extraConfig;
        nginx_ = std::make_unique<testsupport::NginxServer>(options);
    }

    std::string HttpsUrl(const std::string& path) const { return nginx_->httpsUrl(path); }
    std::string HttpUrl(const std::string& path) const { return nginx_->httpUrl(path); }

    // The body bytes of every response logged so far. nginx logs a response when it has
    // ended, so callers wait until the sum has settled.
    int64_t BodyBytesSent() const {
        std::ifstream in(log_);
        int64_t sum = 0;
        int64_t n = 0;
        std::string rest;
        while (in >> n) {
            sum += n;
            std::getline(in, rest);
        }
        return sum;
    }
    int64_t SettledBodyBytesSent() const {
        int64_t last = -1;
        for (int stable = 0; stable < 5;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t now = BodyBytesSent();
            stable = now == last ? stable + 1 : 0;
            last = now;
        }
        return last;
    }

private:
    std::filesystem::path log_;
    std::unique_ptr<testsupport::NginxServer> nginx_;
};

}  // namespace downloadtest

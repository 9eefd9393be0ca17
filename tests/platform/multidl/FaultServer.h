// A plain-HTTP test server on 127.0.0.1 that serves one file with byte ranges and can
// misbehave on purpose: reset, close or stall a response part-way, hold or trickle its head,
// send interim answers first, send a wrong Content-Range or a span other than the one asked
// for, refuse ranges, frame bodies in chunks or by closing, redirect, or pace each
// connection. It counts what it sends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct FaultPlan {
    bool ranges = true;              // false: every GET gets the whole file with 200
    int skipRequests = 1;            // requests served well before faults begin
    int faultyRequests = 0;          // how many requests (after the skipped ones) misbehave
    int64_t resetAfter = -1;         // faulty: reset the connection after this many body bytes
    int64_t stallAfter = -1;         // faulty: go silent after this many body bytes
    bool wrongContentRange = false;  // faulty: announce a range shifted by one byte
    int64_t bytesPerSecond = -1;     // pace each connection's bodies
    std::string etag = "\"v1\"";
    std::string lastModified{};  // sent as Last-Modified when not empty
    // Faulty requests, besides the above:
    int64_t finAfter = -1;              // close the connection cleanly after this many body bytes
    bool holdHead = false;              // answer nothing until the client gives up
    int headByteMs = 0;                 // send the head one byte at a time, this many ms apart
    bool ignoreRange = false;           // answer a ranged request with the whole file (200)
    int64_t shortRange = -1;            // answer a range with at most this many bytes
    bool rangeToEnd = false;            // answer a range with everything up to the end of the file
    int64_t faultyBytesPerSecond = -1;  // pace the answer's body
    bool closeAfterAnswer = false;      // close after the body, though it said keep-alive
    // Every request: what has arrived of the next request by the end of an answer is dropped.
    bool dropsEarlyRequests = false;
    // Every request:
    bool advertiseRanges = false;  // "Accept-Ranges: bytes" on a 200
    std::string interim{};         // heads sent before the answer ("HTTP/1.1 100 ...\r\n\r\n")
    bool chunked = false;          // a 200's body in chunks, with an extension and a trailer
    bool noLength = false;         // a 200 without Content-Length, ended by closing
    std::string redirectFrom{};    // a request for this target is sent to `redirectTo`
    std::string redirectTo{};
    // The first request's answer waits (up to 5 s) until this many connections are open.
    int firstAnswerWaitsForConnections = 0;
};

class FaultServer {
public:
    explicit FaultServer(std::string content);
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

    void setPlan(const FaultPlan& plan);
    void setContent(std::string content, std::string etag);

    int64_t bodyBytes() const { return bodyBytes_; }  // body bytes sent in all
    int requests() const { return requests_; }
    // Requests that had begun to arrive before the answer to the one ahead of them ended.
    int pipelined() const { return pipelined_; }
    int maxConnections() const { return maxConnections_; }
    // Connections open when the first request was answered.
    int connectionsAtFirstAnswer() const { return connectionsAtFirstAnswer_; }
    // CONNECT requests answered (the server then serves the file through the "tunnel").
    int tunnels() const { return tunnels_; }
    std::string lastProxyAuthorization();
    // The request target and Range header of each request served, in order.
    std::vector<std::string> targets();
    std::vector<std::string> rangesAsked();
    void resetCounters();

private:
    void acceptLoop();
    void serve(int fd);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::mutex mutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    std::list<std::thread> workers_;
    std::list<int> openFds_;
    std::string content_;
    FaultPlan plan_;
    int faultsLeft_ = 0;
    int served_ = 0;
    std::atomic<int64_t> bodyBytes_{0};
    std::atomic<int> requests_{0};
    std::atomic<int> pipelined_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> maxConnections_{0};
    std::atomic<int> connectionsAtFirstAnswer_{0};
    std::atomic<int> tunnels_{0};
    std::string proxyAuthorization_;
    std::vector<std::string> targets_;
    std::vector<std::string> ranges_;
};

}  // namespace testsupport

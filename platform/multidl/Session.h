// One run of a download: the connections, the piece schedule, retries, the data file and
// the resume record. Every member runs on the io_context's thread except the atomics read
// by the queries and requestStop().
#pragma once

#include "platform/multidl/MultiDownload.h"
#include "platform/multidl/PieceMap.h"
#include "platform/multidl/RecordSaver.h"
#include "platform/multidl/ResumeRecord.h"
#include "platform/multidl/Tls.h"
#include "platform/wire/ResponseParser.h"
#include "platform/wire/TlsClient.h"
#include "platform/wire/Url.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

namespace multidl {

struct ContentRange {
    int64_t first = -1;
    int64_t last = -1;
    int64_t total = -1;  // -1 for "*"
};
// A Content-Range value ("bytes FIRST-LAST/TOTAL" or ".../*"); false when malformed.
bool ParseContentRange(std::string_view value, ContentRange& out);

// An http or https URL as the engine fetches it: no control bytes or spaces, the path at
// least "/". Nothing for anything else.
std::optional<wire::Url> ParseEngineUrl(std::string_view text);
// A Location header's value taken against the URL asked for, the same way.
std::optional<wire::Url> ResolveEngineLocation(const wire::Url& base, std::string_view location);

class session : public std::enable_shared_from_this<session> {
public:
    session(boost::asio::io_context& io, std::string url, settings s);
    ~session();

    // The synchronous part of a start: checks the settings, reads the record, opens the data
    // file. Throws std::runtime_error.
    void open();
    // Queues the first connection.
    void begin();
    // Any thread.
    void requestStop();
    // Closes the data file; the io_context must not be running.
    void closeFiles();

    int64_t fileSize() const { return total_.load(std::memory_order_relaxed); }
    int64_t bytesDone() const { return bytes_.load(std::memory_order_relaxed); }
    int rate() const { return rate_.load(std::memory_order_relaxed); }
    int connectionsInUse() const { return inUse_.load(std::memory_order_relaxed); }
    multidl::result outcome() const { return multidl::result(result_.load()); }
    std::string error() const;
    const std::string& dataFile() const { return settings_.data_file; }
    const std::string& metaFile() const { return settings_.meta_file; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Fault { transient, fatal };
    struct Conn;

    // Scheduling.
    void assign(Conn& c);
    bool takeWork(Conn& c);
    bool takeWhole(Conn& c);
    void wakeIdle();
    // Connection steps.
    void startRequest(Conn& c);
    void connect(Conn& c);
    void onConnected(Conn& c);
    void sendText(Conn& c, const std::string& text);
    void flushOut(Conn& c);
    void tlsWrite(Conn& c);
    void sendRequest(Conn& c);
    void readMore(Conn& c);
    ssize_t plainRecv(Conn& c, char* dst, size_t len);
    void process(Conn& c);
    bool handleHead(Conn& c, std::string leftover);
    bool takeBody(Conn& c, size_t got);
    bool handleBody(Conn& c);
    bool flushBody(Conn& c);
    int writeOut(Conn& c);
    void drainForStop(Conn& c);
    bool identityChanged(const wire::ResponseHead& h) const;
    void keepIdentity(const wire::ResponseHead& h);
    void endOfResponse(Conn& c);
    // The one place that decides retry or abort.
    void onError(Conn& c, Fault fault, const std::string& message);
    void closeSocket(Conn& c);
    void giveBack(Conn& c);
    // Download-wide.
    void sizeKnown(int64_t total, const std::string& validator);
    void startOver(Conn& c, const std::string& why);
    void enterSingle(Conn& c, int64_t total, const std::string& validator);
    void finish(multidl::result r, const std::string& message);
    void tick();
    void saveRecord(bool now);
    std::string encodeRecord() const;
    void setError(const std::string& message);

    boost::asio::io_context& io_;
    std::string url_;
    settings settings_;
    wire::Url requestUrl_;  // what the next connection fetches (after redirects)
    wire::Url finalUrl_;
    SslCtxPtr sslCtx_;
    int fd_ = -1;
    bool isTmpfs_ = false;

    std::optional<ResumeRecord> record_;  // trusted record read at open
    std::optional<PieceMap> pieces_;      // once the size is known
    std::string validator_;
    std::string etag_;  // as the server sent it, weak or strong
    std::string lastModified_;
    bool rangesOk_ = false;  // the server has answered a range, or said it takes them
    bool single_ = false;    // one connection: the server sends the whole file
    bool stream_ = false;    // size unknown: read to the end of the connection
    int restarts_ = 0;
    bool dirty_ = false;
    bool finished_ = false;
    bool began_ = false;
    bool verified_ = false;  // the server has confirmed the size (and validator)

    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<char> bodyBuf_;  // body bytes on their way to the file, shared by all
    std::map<std::string, boost::asio::ip::tcp::resolver::results_type> resolved_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer ticker_;
    RecordSaver saver_;

    int64_t received_ = 0;  // bytes of bodies received, for the rate
    // The rate limit is a bucket of a quarter second's bytes, refilled as time passes, so
    // a stall earns no burst later and no read takes more than the bucket holds.
    double rateTokens_ = 0;
    Clock::time_point rateRefilled_;
    int64_t rateAllowance();
    int64_t lastTickReceived_ = 0;
    Clock::time_point lastTick_;
    double smoothRate_ = 0;
    std::deque<std::pair<Clock::time_point, int64_t>> speedSamples_;  // (when, received_)

    std::atomic<int64_t> total_{-1};
    std::atomic<int64_t> bytes_{0};
    std::atomic<int> rate_{0};
    std::atomic<int> inUse_{0};
    std::atomic<int> result_{int(multidl::result::none)};
    mutable std::mutex errorMutex_;
    std::string error_;
};

}  // namespace multidl

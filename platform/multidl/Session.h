// One run of a download: the decisions it takes on the server's answers, retries, the data
// file and the end. The connections (Connection), the plan of pieces (Scheduler) and the
// resume record (RecordKeeper) are its parts. Every member runs on the io_context's thread
// except the atomics read by the queries and requestStop().
#pragma once

#include "platform/multidl/Connection.h"
#include "platform/multidl/FileWriter.h"
#include "platform/multidl/MultiDownload.h"
#include "platform/multidl/RecordKeeper.h"
#include "platform/multidl/Scheduler.h"
#include "platform/multidl/Tls.h"
#include "platform/wire/Url.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

class session final : public std::enable_shared_from_this<session>, private ConnectionEvents {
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

    // Takes in the record of the partial file when a resume may trust it.
    void readRecord();

    // What the connections report.
    std::shared_ptr<void> hold() override { return shared_from_this(); }
    bool stopped() const override { return finished_; }
    const std::string& validator() const override { return keeper_.validator(); }
    bool onHead(Connection& c) override;
    bool onBody(Connection& c) override;
    bool onFlush(Connection& c) override { return flushBody(c); }
    void onEnd(Connection& c) override;
    void onWarm(Connection& c) override;
    // The one place that decides retry or abort.
    void onError(Connection& c, Fault fault, const std::string& message) override;

    // Handing out work.
    Scheduler::Mode mode() const;
    void assign(Connection& c);
    void wakeIdle();
    void giveBack(Connection& c);
    // An idle connection takes over the rest of a far slower one's last piece, if any.
    void handOver(Connection& c);
    // Closes c and lets go of its run (done or taken by another) and of its next request.
    void dropWork(Connection& c);
    // Ends a connection whose run another has taken over, and lets it ask again.
    void cutShort(Connection& c);
    // Sends c's next request once what is left of its body takes about a round trip to come.
    void sendNextEarly(Connection& c);
    // Every connection but `keep` closed and idle.
    void idleOthers(const Connection* keep);
    // The answers to a response head; true when its body is to be read.
    void onRedirect(Connection& c, const wire::ResponseHead& h);
    void onUnsatisfiable(Connection& c, const wire::ResponseHead& h, const std::string& validator);
    bool onWhole(Connection& c, const wire::ResponseHead& h, const std::string& validator);
    bool onPartial(Connection& c, const wire::ResponseHead& h, const std::string& validator);
    bool onStreamRest(Connection& c, const wire::ResponseHead& h, const ContentRange& cr,
                      const std::string& crText, int64_t length);
    bool onRange(Connection& c, const wire::ResponseHead& h, const ContentRange& cr,
                 const std::string& crText, int64_t length, const std::string& validator);
    // False, the download started over, when the answer is not of the file planned.
    bool sameFile(const wire::ResponseHead& h, const ContentRange& cr,
                  const std::string& validator);
    void receive(Connection& c, int64_t offset, int64_t length);
    // The data file.
    bool flushBody(Connection& c);
    // Writes c's body bytes now: 0, or the errno of the failure.
    int writeOut(Connection& c);
    // Hands c's body bytes to the writer's thread.
    void queueOut(Connection& c);
    // Counts the writes the writer has finished and marks their pieces done: 0, or the errno
    // of the first that failed.
    int applyWrites();
    // The same, then fails or ends the download when that is due.
    void settleWrites();
    // Waits for every queued write and counts it, before the plan of pieces changes.
    void settleAll();
    // Download-wide.
    void sizeKnown(int64_t total, const std::string& validator);
    void startOver(const std::string& why);
    void enterSingle(Connection& c, int64_t total, const std::string& validator);
    void finish(multidl::result r, std::string message);
    void scheduleTick();
    void tick();
    void measureRate(Clock::time_point now);
    // Why the download is too slow to go on; nothing while it is not.
    std::optional<std::string> tooSlow(Clock::time_point now);
    void saveRecord();
    void setError(const std::string& message);

    boost::asio::io_context& io_;
    std::string url_;
    settings settings_;
    wire::Url requestUrl_;  // what the next connection fetches (after redirects)
    SslCtxPtr sslCtx_;
    int fd_ = -1;
    bool isTmpfs_ = false;

    Scheduler scheduler_;
    RecordKeeper keeper_;
    FileWriter writer_;      // before the connections, which read into its blocks
    bool rangesOk_ = false;  // the server has answered a range, or said it takes them
    bool single_ = false;    // one connection: the server sends the whole file
    bool stream_ = false;    // size unknown: read to the end of the connection
    // Next requests go out before the answer ahead ends, until one of them goes unanswered
    // (a server or proxy that drops pipelined requests).
    bool pipelining_ = true;
    int restarts_ = 0;
    bool finished_ = false;
    bool began_ = false;
    bool verified_ = false;  // the server has confirmed the size (and validator)

    ConnectionShared shared_;
    std::vector<std::unique_ptr<Connection>> conns_;  // after what they refer to
    boost::asio::steady_timer ticker_;

    int64_t lastTickReceived_ = 0;
    Clock::time_point lastTick_;
    double smoothRate_ = 0;
    std::deque<std::pair<Clock::time_point, int64_t>> speedSamples_;  // (when, received)

    std::atomic<int64_t> total_{-1};
    std::atomic<int64_t> bytes_{0};
    std::atomic<int> rate_{0};
    std::atomic<int> inUse_{0};
    std::atomic<int> result_{int(multidl::result::none)};
    mutable std::mutex errorMutex_;
    std::string error_;
};

}  // namespace multidl

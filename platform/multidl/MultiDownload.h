// multi_download: one file fetched over several HTTP(S) connections at once, resumable.
//
// Use:
//   boost::asio::io_context io;
//   multidl::multi_download engine(io);
//   multidl::settings s;               // defaults below
//   s.meta_file = target + ".cfg";     // resume record; empty: none is read or written
//   s.data_file = target + ".tmp";     // the partial file, of the final size from the start
//   engine.start(url, s);              // throws std::runtime_error when it cannot begin
//   io.run();                          // the whole transfer runs here, on this thread
//   if (engine.result() == multidl::result::complete) rename(data_file, target) ...
//
// start() parses the URL, reads and checks the resume record and opens the data file, then
// queues the first connection and returns; every network event afterwards is handled by
// whichever thread runs the io_context (one thread only). run() returns once the download
// has ended: completed, failed (reason in error_message()), or stopped by stop().
// Network and server faults are retried inside the engine; they reach result() only when no
// connection can make progress. Errors writing the data file end the download at once.
//
// stop() may be called from any thread while the io_context runs: it ends the connections,
// writes out received data and saves the resume record, and run() then returns. A stop that
// arrives after run() has returned stays queued on the io_context and does nothing when the
// next run drains it. start() may be called again on the same object (after
// io_context::restart()); it resumes from the resume record and the data file.
//
// The queries (file_size, bytes_download, file_name, download_rate, connections_in_use,
// result, error_message) are safe from any thread at any time.
//
// Resume record (bencoded dictionary, keys in ascending order):
//   "bitfield"   string: one bit per piece, piece 0 in the most significant bit of byte 0
//   "etag"       string, only when the server sent one: its ETag, weak or strong
//   "file_size"  integer: total size in bytes
//   "final_url"  string: the URL fetched after redirects
//   "last_modified" string, only when the server sent one
//   "piece_num"  integer: ceil(file_size / piece_size)
//   "piece_size" integer: bytes per piece
//   "url"        string: the URL given to start(), byte for byte
//   "validator"  string, only when the server sent one: the strong ETag, else the
//                Last-Modified (what If-Range carries)
// A record larger than a valid one of the data file's size can be is not read. A resume
// whose server shows another size, ETag or Last-Modified starts the file over.
// URLs with user information ("http://user:pass@host/") are refused, the first one by
// start() and a redirect's by failing the download, so that no credentials reach the record.
// The record is saved only after the data it claims has been flushed to disk, written to a
// temporary name and renamed over the old one. It is not rewritten when the download
// completes: the caller removes it.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace multidl {

enum class proxy_type : int {
    none = 0,
    http = 1,  // an HTTP proxy reached with CONNECT (optionally with Basic credentials)
};

struct proxy_settings {
    std::string hostname{};
    int port = 0;
    std::string username{};
    std::string password{};
    proxy_type type = proxy_type::none;
};

struct settings {
    int connections = 8;         // parallel connections, at most
    int pieces_per_request = 8;  // pieces asked for by one ranged GET, at most
    int64_t piece_size = -1;     // bytes per piece; -1 chooses from the file size
    int time_out = 11;           // seconds a connection may stay silent before it is dropped
    // Seconds from the start of a request (connecting included) to the end of its response
    // head; a connection past it is dropped and retried, however many bytes trickle in.
    int head_time_out = 30;
    // The whole download fails when fewer than `low_speed_limit` bytes per second arrive
    // over `low_speed_time` seconds (0 in either: no such limit). With a rate limit below
    // it, half the rate limit counts instead.
    int64_t low_speed_limit = 1024;
    int low_speed_time = 60;
    int64_t download_rate_limit = -1;  // bytes per second over all connections; -1: none
    proxy_settings proxy{};
    std::string meta_file{};        // resume record path; empty: no record
    std::string data_file{};        // partial file path (required)
    bool use_recorded_url = false;  // request the record's "final_url" instead of the URL given
    bool check_certificate = true;  // verify chain and host name on HTTPS
    // Extra trusted roots (PEM file) beside the system's; SSL_CERT_FILE and SSL_CERT_DIR in
    // the environment are honoured as well.
    std::string ca_file{};
};

enum class result : int {
    none = 0,      // not started
    running = 1,   // started, not ended
    complete = 2,  // every byte is in the data file
    failed = 3,    // error_message() says why
    stopped = 4,   // stop() was called; the record allows a resume
};

class session;

class multi_download {
public:
    explicit multi_download(boost::asio::io_context& io);
    // Does not touch the io_context: stop() a running download and let run() return first.
    ~multi_download();
    multi_download(const multi_download&) = delete;
    multi_download& operator=(const multi_download&) = delete;

    // Begins downloading `url` (http or https). Throws std::runtime_error when the URL is not
    // usable, the settings are invalid, or the data file cannot be opened.
    void start(const std::string& url, const settings& s);

    // Ends the download; safe from any thread.
    void stop();

    // Closes the data file. Call when the io_context is not running (after run() returned).
    void close();

    int64_t file_size() const;       // -1 while not known
    int64_t bytes_download() const;  // bytes in the data file so far
    std::string file_name() const;   // the data file's path once started, else empty
    int download_rate() const;       // smoothed, bytes per second
    int connections_in_use() const;  // connections connecting or transferring, as of the last tick
    multidl::result result() const;
    std::string error_message() const;

    // After a run that did not complete, and after close(): removes the data file when the
    // last start created it and the run put no byte in it and left no resume record, so a
    // download that fails before its first byte leaves nothing behind. True when removed.
    bool remove_unused_data_file();

private:
    std::shared_ptr<session> current() const;

    boost::asio::io_context& io_;
    mutable std::mutex mutex_;
    std::shared_ptr<session> session_;
    bool createdDataFile_ = false;  // the last start found no data file
};

}  // namespace multidl

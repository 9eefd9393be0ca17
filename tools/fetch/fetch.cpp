// norvane-fetch: the download engine from the command line, fetching one file the way the
// downloader does. The usage text below says what it does and what each exit code means.
#include "platform/multidl/MultiDownload.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>
#include <unistd.h>  // isatty

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

enum ExitCode { kDone = 0, kFailed = 1, kUsage = 2, kStopped = 3 };

constexpr int kMaxConnections = 64;  // what the engine allows
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);

const char kUsageText[] =
    "usage: norvane-fetch [--connections N] URL OUT\n"
    "\n"
    "Downloads URL (http or https) to OUT over N parallel ranged connections (default 8,\n"
    "at most 64), as the downloader fetches an installer.\n"
    "\n"
    "While it runs, OUT.tmp holds the data (at the file's full size from the start) and\n"
    "OUT.cfg records which parts of it have arrived. On success OUT.tmp becomes OUT and\n"
    "OUT.cfg is removed. Interrupted (Ctrl-C, a lost network, a kill), both stay: run the\n"
    "same command again and it resumes where it stopped. A download that fails before its\n"
    "first byte leaves neither behind.\n"
    "\n"
    "On a terminal a progress line on standard error shows the bytes, the percentage, the\n"
    "speed, the time left and the connections in use; otherwise only the final line shows.\n"
    "\n"
    "Options may stand anywhere on the line:\n"
    "  --connections N  parallel connections, 1 to 64\n"
    "  -h, --help       this text\n"
    "\n"
    "Exit codes:\n"
    "  0  downloaded: OUT is complete\n"
    "  1  failed: the reason is printed; what arrived stays for a resume\n"
    "  2  wrong usage: nothing was downloaded\n"
    "  3  stopped by SIGINT or SIGTERM: run again to resume\n";

int UsageError(const std::string& problem) {
    std::fprintf(stderr, "norvane-fetch: %s\n%s", problem.c_str(),
                 "usage: norvane-fetch [--connections N] URL OUT (--help says more)\n");
    return kUsage;
}

// A whole decimal number of connections, nothing else ("8x" and "" are refused).
bool ParseConnections(const std::string& text, int& out) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoi(text);
    return out >= 1 && out <= kMaxConnections;
}

std::string Bytes(int64_t n) {
    char buf[32];
    const double v = static_cast<double>(n);
    if (n < 1024)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    else if (n < 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", v / 1024);
    else if (n < int64_t(1024) * 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f MiB", v / (1024 * 1024));
    else
        std::snprintf(buf, sizeof buf, "%.2f GiB", v / (1024.0 * 1024 * 1024));
    return buf;
}

std::string Duration(int64_t seconds) {
    char buf[32];
    if (seconds >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60),
                      static_cast<long long>(seconds % 60));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return buf;
}

// "12.0 MiB of 48.0 MiB (25%), 3.1 MiB/s, 0:11 left, 8 connections"
std::string ProgressLine(const multidl::multi_download& engine) {
    const int64_t done = engine.bytes_download();
    const int64_t total = engine.file_size();
    const int rate = engine.download_rate();
    std::string line = Bytes(done);
    if (total > 0)
        line += " of " + Bytes(total) + " (" + std::to_string(done * 100 / total) + "%)";
    line += ", " + Bytes(rate) + "/s";
    if (total > 0 && rate > 0)
        line += ", " + Duration((total - done + rate - 1) / rate) + " left";
    const int inUse = engine.connections_in_use();
    line += ", " + std::to_string(inUse) + (inUse == 1 ? " connection" : " connections");
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string url, out;
    int connections = 8;
    int operands = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsageText, stdout);
            return kDone;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--connections") {
            if (i + 1 >= argc)
                return UsageError("--connections needs a number");
            if (!ParseConnections(argv[++i], connections))
                return UsageError(std::string("--connections takes a number from 1 to 64, not \"") +
                                  argv[i] + "\"");
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option " + a);
        } else if (operands == 0) {
            url = a;
            ++operands;
        } else if (operands == 1) {
            out = a;
            ++operands;
        } else {
            return UsageError("one URL and one OUT only");
        }
    }
    if (operands < 2)
        return UsageError(operands == 0 ? "URL and OUT are missing" : "OUT is missing");
    if (struct stat st{}; ::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return UsageError(out + " is a folder; OUT names the file to write");

    boost::asio::io_context io;
    multidl::multi_download engine(io);
    multidl::settings s;
    s.connections = connections;
    s.pieces_per_request = 8;
    s.time_out = 20;
    s.meta_file = out + ".cfg";
    s.data_file = out + ".tmp";
    s.use_recorded_url = false;
    s.check_certificate = true;

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    // The final line replaces the progress line on a terminal.
    auto finalLine = [terminal](const std::string& text) {
        std::fprintf(stderr, terminal ? "\rnorvane-fetch: %s\x1b[K\n" : "norvane-fetch: %s\n",
                     text.c_str());
    };

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec)
            engine.stop();
    });
    boost::asio::steady_timer ticker(io);
    std::function<void()> showProgress = [&] {
        std::fprintf(stderr, "\rnorvane-fetch: %s\x1b[K", ProgressLine(engine).c_str());
        std::fflush(stderr);
        ticker.expires_after(kProgressPeriod);
        ticker.async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                showProgress();
        });
    };

    const auto started = std::chrono::steady_clock::now();
    try {
        engine.start(url, s);
    } catch (const std::exception& e) {
        engine.remove_unused_data_file();
        finalLine(e.what());
        return kFailed;
    }
    if (terminal) {
        ticker.expires_after(kProgressPeriod);
        ticker.async_wait([&](const boost::system::error_code& ec) {
            if (!ec)
                showProgress();
        });
    }
    // The pending signal wait keeps run() going, so run until the download has ended.
    while (engine.result() == multidl::result::running && io.run_one() > 0) {
    }
    signals.cancel();
    ticker.cancel();
    io.run();
    engine.close();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int64_t bytes = engine.bytes_download();
    char text[160];
    switch (engine.result()) {
        case multidl::result::complete:
            if (std::rename(s.data_file.c_str(), out.c_str()) != 0) {
                finalLine("cannot rename " + s.data_file + ": " + std::strerror(errno));
                return kFailed;
            }
            std::remove(s.meta_file.c_str());
            std::snprintf(text, sizeof text, "%lld bytes in %.3f s", static_cast<long long>(bytes),
                          secs);
            finalLine(text);
            return kDone;
        case multidl::result::stopped:
            engine.remove_unused_data_file();
            std::snprintf(text, sizeof text, "stopped at %lld of %lld bytes; run again to resume",
                          static_cast<long long>(bytes),
                          static_cast<long long>(engine.file_size()));
            finalLine(text);
            return kStopped;
        default:
            engine.remove_unused_data_file();
            finalLine(engine.error_message());
            return kFailed;
    }
}

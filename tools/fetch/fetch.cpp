// norvane-fetch URL OUT [--connections N]
// Downloads URL to OUT the way the downloader does: OUT.tmp is filled, OUT.cfg records the
// progress, and on success OUT.tmp becomes OUT and OUT.cfg is removed. Run it again after an
// interruption and it resumes. Exit status: 0 done, 1 failed, 2 bad arguments, 3 stopped.
#include "platform/multidl/MultiDownload.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string url, out;
    int connections = 8;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--connections" && i + 1 < argc) {
            connections = std::atoi(argv[++i]);
        } else if (url.empty()) {
            url = a;
        } else if (out.empty()) {
            out = a;
        } else {
            url.clear();
            break;
        }
    }
    if (url.empty() || out.empty() || connections < 1) {
        std::fprintf(stderr, "usage: norvane-fetch URL OUT [--connections N]\n");
        return 2;
    }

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

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec)
            engine.stop();
    });
    auto started = std::chrono::steady_clock::now();
    try {
        engine.start(url, s);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "norvane-fetch: %s\n", e.what());
        return 1;
    }
    // The pending signal wait keeps run() going, so run until the download has ended.
    while (engine.result() == multidl::result::running && io.run_one() > 0) {
    }
    signals.cancel();
    io.run();
    engine.close();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    switch (engine.result()) {
        case multidl::result::complete:
            if (std::rename(s.data_file.c_str(), out.c_str()) != 0) {
                std::fprintf(stderr, "norvane-fetch: cannot rename %s: %s\n", s.data_file.c_str(),
                             std::strerror(errno));
                return 1;
            }
            std::remove(s.meta_file.c_str());
            std::fprintf(stderr, "norvane-fetch: %lld bytes in %.3f s\n",
                         static_cast<long long>(engine.bytes_download()), secs);
            return 0;
        case multidl::result::stopped:
            std::fprintf(stderr, "norvane-fetch: stopped at %lld of %lld bytes\n",
                         static_cast<long long>(engine.bytes_download()),
                         static_cast<long long>(engine.file_size()));
            return 3;
        default:
            std::fprintf(stderr, "norvane-fetch: %s\n", engine.error_message().c_str());
            return 1;
    }
}

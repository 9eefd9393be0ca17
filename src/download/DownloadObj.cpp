#include "download/DownloadObj.h"

#include <boost/filesystem.hpp>

#include <exception>
#include <utility>

#include "platform/os/Utf8.h"

DownloadObj::DownloadObj(DownloadTaskHandle taskId) : id(taskId) {
    engine = std::make_shared<multidl::multi_download>(io);
}

DownloadObj::~DownloadObj() {
    if (engine) {
        engine->stop();
    }
    // The engine works on `io`, so it goes before the I/O context does.
    engine.reset();
}

std::string DownloadObj::Failure() const {
    std::lock_guard<std::mutex> guard(failureLock_);
    return failure_;
}

void DownloadObj::SetFailure(std::string why) {
    std::lock_guard<std::mutex> guard(failureLock_);
    failure_ = std::move(why);
}

bool DownloadObj::MoveIntoPlace() {
    namespace bfs = boost::filesystem;
    const bfs::path from = pathconv::ToNative(savePath + L".tmp");
    const bfs::path to = pathconv::ToNative(savePath);
    boost::system::error_code ec;
    bfs::rename(from, to, ec);
    if (ec == boost::system::errc::cross_device_link) {
        // Another volume: copy, then drop the partial file.
        ec.clear();
        bfs::copy_file(from, to, bfs::copy_options::overwrite_existing, ec);
        if (!ec) {
            bfs::remove(from, ec);
            ec.clear();
        }
    }
    return !ec;
}

std::uint64_t DownloadObj::AcceptStartLocked() {
    ++generation;
    live = true;
    stopRequested = false;
    state = kTask_Starting;
    return generation;
}

void DownloadObj::SetState(std::uint64_t start, int32_t value) {
    std::lock_guard<std::mutex> guard(control);
    if (start == generation) {
        state = value;
    }
}

void DownloadObj::Run(std::uint64_t start) {
    std::lock_guard<std::mutex> guard(lock);
    {
        std::lock_guard<std::mutex> ordered(control);
        if (start != generation) {
            return;  // a later start was accepted before this run began; its thread runs
        }
    }
    running = true;
    // Ends the run: the task may be started again, unless a later start owns it already.
    auto finish = [&](int32_t value) {
        {
            std::lock_guard<std::mutex> ordered(control);
            if (start == generation) {
                state = value;
                live = false;
            }
        }
        running = false;
    };

    // Handlers that an earlier, stopped run left queued are run (and their errors dropped)
    // before the engine starts again.
    for (int i = 0; i < settings.connections; ++i) {
        try {
            if (io.poll_one() == 0) {
                break;
            }
        } catch (const std::exception&) {
        }
    }
    io.restart();

    SetFailure({});
    bool failed = false;
    std::string why;
    try {
        SetState(start, kTask_Starting);
        engine->start(url, settings);
        SetState(start, kTask_Downloading);
        io.run();
    } catch (const std::exception& e) {
        failed = true;
        why = e.what();
    }

    const int64_t received = engine->bytes_download();
    const int64_t total = engine->file_size();
    const multidl::result outcome = engine->result();
    const bool complete = outcome == multidl::result::complete || (total >= 0 && received == total);
    // The engine reports a transfer it gave up on through its result, not by raising.
    if (failed || (!complete && outcome == multidl::result::failed)) {
        io.stop();
        io.restart();
        engine->stop();
        engine->close();
        // A first try that got no byte leaves no empty partial file behind.
        engine->remove_unused_data_file();
        SetFailure(why.empty() ? engine->error_message() : why);
        finish(kTask_Failed);
        return;
    }
    engine->close();

    if (complete) {
        if (!MoveIntoPlace()) {
            // The target is not there: a success would send the installer to a missing or
            // stale file.
            SetFailure("cannot move " + pathconv::ToNative(savePath + L".tmp") + " into place");
            finish(kTask_Failed);
        } else {
            boost::system::error_code ec;
            boost::filesystem::remove(pathconv::ToNative(savePath + L".cfg"), ec);
            finish(kTask_Complete);
        }
    } else {
        finish(kTask_Stopped);
    }
}

// One download task: one URL, one target file, and the engine that fetches it on an I/O
// context of the task's own.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/DownloadTask.h"
#include "platform/multidl/MultiDownload.h"

class DownloadObj {
public:
    explicit DownloadObj(DownloadTaskHandle id);
    ~DownloadObj();
    DownloadObj(const DownloadObj&) = delete;
    DownloadObj& operator=(const DownloadObj&) = delete;

    // The body of each run's thread: the whole transfer, then the partial file moved into
    // place and the resume record removed. Runs of one task never overlap. `start` is the
    // generation the start was given: a run whose start has been followed by another
    // before it began does nothing, and a run that a later start overtook while it wound
    // down leaves the state to the new one.
    void Run(std::uint64_t start);

    // Under `control`: whether a start may be taken now (no run, or the run has been told
    // to stop), and the bookkeeping of an accepted start; returns its generation.
    bool MayStartLocked() const { return !live || stopRequested; }
    std::uint64_t AcceptStartLocked();

    // The engine; its stop and queries are safe from any thread while a run goes on.
    std::shared_ptr<multidl::multi_download> engine;
    DownloadTaskHandle id = nullptr;
    std::mutex lock;
    // Read by the manager without the lock while a run writes it.
    std::atomic<bool> running{false};
    std::string url;
    std::string key;
    std::wstring savePath;
    multidl::settings settings;
    std::atomic<int32_t> state{0};
    boost::asio::io_context io;

    // Orders the starts and stops of this task and each run's state changes, so that a
    // start on a task that is still stopping is queued behind that run, and the stopped
    // run's last state is never what the next run's driver reads. Held only briefly.
    std::mutex control;
    std::uint64_t generation = 0;  // bumped by each accepted start
    bool live = false;             // the current generation's run has not ended
    bool stopRequested = false;    // a stop was asked of the current generation's run

    // Why the last run failed, as the engine said; empty after any other end.
    std::string Failure() const;

private:
    // Sets the state only while `start` is still the current generation.
    void SetState(std::uint64_t start, int32_t value);
    // Moves the finished partial file to the save path; false when it is not there after.
    bool MoveIntoPlace();
    void SetFailure(std::string why);

    mutable std::mutex failureLock_;
    std::string failure_;
};

// One download task: one URL, one target file, and the engine that fetches it on an I/O
// context of the task's own.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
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
    // place and the resume record removed. Runs of one task never overlap.
    void Run();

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

    // Why the last run failed, as the engine said; empty after any other end.
    std::string Failure() const;

private:
    // Moves the finished partial file to the save path; false when it is not there after.
    bool MoveIntoPlace();
    void SetFailure(std::string why);

    mutable std::mutex failureLock_;
    std::string failure_;
};

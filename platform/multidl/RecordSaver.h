// Saves the resume record off the event loop: flushing the data file to disk can take long
// on a real disk, and the record may only be written once the data it claims is there.
// One save runs at a time; a save asked for meanwhile replaces any other that still waits.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace multidl {

// Flushes `dataFd` (fdatasync), then writes `record` to `path` + ".part", flushes it and
// renames it to `path`. False on any failure (the old record then stays).
bool SaveRecordNow(int dataFd, const std::string& path, const std::string& record);

class RecordSaver {
public:
    RecordSaver() = default;
    ~RecordSaver();
    RecordSaver(const RecordSaver&) = delete;
    RecordSaver& operator=(const RecordSaver&) = delete;

    void submit(int dataFd, std::string path, std::string record);
    // Returns once no save is running or waiting.
    void wait();

private:
    struct Job {
        int fd;
        std::string path;
        std::string record;
    };
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Job> pending_;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace multidl

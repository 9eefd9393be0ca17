#include "platform/multidl/RecordSaver.h"

#include "platform/multidl/FileWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace multidl {

bool SaveRecordNow(int dataFd, const std::string& path, const std::string& record) {
    if (::fdatasync(dataFd) != 0 && errno != EINVAL)
        return false;
    std::string tmp = path + ".part";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = WriteAt(fd, record.data(), record.size(), 0) == 0 && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

RecordSaver::~RecordSaver() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void RecordSaver::submit(int dataFd, std::string path, std::string record) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = Job{dataFd, std::move(path), std::move(record)};
        if (!thread_.joinable())
            thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
}

void RecordSaver::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !busy_ && !pending_; });
}

void RecordSaver::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return quit_ || pending_.has_value(); });
        // Only an empty queue ends the thread, so a job still pending at quit is saved first.
        if (!pending_)
            return;
        Job job = std::move(*pending_);
        pending_.reset();
        busy_ = true;
        lock.unlock();
        SaveRecordNow(job.fd, job.path, job.record);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

}  // namespace multidl

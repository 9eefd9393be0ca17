#include "platform/multidl/FileWriter.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace multidl {

int WriteAt(int fd, const char* data, size_t length, int64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, data + done, length - done, offset + int64_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += size_t(n);
    }
    return 0;
}

FileWriter::FileWriter(size_t blockSize, int blocks) {
    // Not zero-filled: a block takes memory only once bytes arrive in it.
    for (int i = 0; i < blocks; ++i)
        blocks_.emplace_back(new char[blockSize]);
    current_ = blocks_.front().get();
    for (size_t i = 1; i < blocks_.size(); ++i)
        spare_.push_back(blocks_[i].get());
}

FileWriter::~FileWriter() {
    stop();
}

void FileWriter::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    work_.notify_one();
    if (thread_.joinable())
        thread_.join();
    quit_ = false;
}

void FileWriter::submit(int fd, int64_t offset, size_t length, int64_t firstPiece,
                        int64_t endPiece) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back({fd, offset, current_, {firstPiece, endPiece, length, 0}});
    if (!thread_.joinable())
        thread_ = std::thread([this] { loop(); });
    wakeIfDue();
    free_.wait(lock, [this] { return !spare_.empty(); });
    current_ = spare_.back();
    spare_.pop_back();
}

bool FileWriter::due() const {
    return quit_ || queue_.size() >= kBatch || (urgent_ && !queue_.empty());
}

void FileWriter::wakeIfDue() {
    // Only a writer with nothing to do waits, and it looks at the queue before it does.
    if (!busy_ && due())
        work_.notify_one();
}

void FileWriter::kick() {
    std::lock_guard<std::mutex> lock(mutex_);
    hurry();
}

void FileWriter::hurry() {
    if (!queue_.empty()) {
        urgent_ = true;
        wakeIfDue();
    }
}

void FileWriter::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    hurry();
    free_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

std::vector<FileWriter::Done> FileWriter::takeDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(done_, {});
}

void FileWriter::wakeWhenIdle(std::function<void()> wake) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty() && !busy_) {
        lock.unlock();
        wake();
        return;
    }
    wake_ = std::move(wake);
    hurry();
}

void FileWriter::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return due(); });
        if (queue_.empty())
            return;
        while (!queue_.empty()) {
            Job job = queue_.front();
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            job.done.error = WriteAt(job.fd, job.data, job.done.length, job.offset);
            lock.lock();
            busy_ = false;
            done_.push_back(job.done);
            spare_.push_back(job.data);
            free_.notify_one();
        }
        urgent_ = false;
        if (std::function<void()> wake = std::exchange(wake_, nullptr)) {
            lock.unlock();
            wake();
            lock.lock();
        }
    }
}

}  // namespace multidl

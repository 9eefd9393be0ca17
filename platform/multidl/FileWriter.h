// Writes body bytes to the data file on a thread of its own, in the order they were handed
// over, so that the network loop does not wait while the kernel finds and fills pages for
// them. The loop fills one block at a time and waits only when every other block is queued.
// The writer is woken for two blocks at a time (each wake-up costs both threads a system
// call), for a lone block only when asked (kick, drain, stop, wakeWhenIdle).
// A write counts once it has returned: the pieces it completes are marked done only then,
// so a record saved meanwhile never claims bytes that are not in the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace multidl {

// Writes all of [data, data + length) at `offset`: 0, or the errno of the failure (ENOSPC
// for a write that took nothing).
int WriteAt(int fd, const char* data, size_t length, int64_t offset);

class FileWriter {
public:
    struct Done {
        int64_t firstPiece = 0;  // pieces [firstPiece, endPiece) are whole once it is written
        int64_t endPiece = 0;
        size_t length = 0;
        int error = 0;  // 0, or the errno of the failed write
    };

    FileWriter(size_t blockSize, int blocks);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // The block being filled. This and the calls below are the loop's only.
    char* block() const { return current_; }
    // Queues the current block's first `length` bytes for `offset` of `fd`, which complete
    // pieces [firstPiece, endPiece); a free block becomes the current one.
    void submit(int fd, int64_t offset, size_t length, int64_t firstPiece, int64_t endPiece);
    // Has a lone queued block written.
    void kick();
    // Returns once every queued block is written.
    void drain();
    // Drains and ends the writer's thread; a later submit starts it again.
    void stop();
    // The writes finished since the last call, in the order they were queued.
    std::vector<Done> takeDone();
    // `wake` runs on the writer's thread the next time the queue has run empty.
    void wakeWhenIdle(std::function<void()> wake);

private:
    struct Job {
        int fd;
        int64_t offset;
        char* data;
        Done done;
    };
    void loop();
    // With the lock held: whether the writer has work to start, and waking it for that.
    bool due() const;
    void wakeIfDue();
    // With the lock held: has what is queued written now, alone or not.
    void hurry();

    static constexpr size_t kBatch = 2;

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable work_;  // the writer waits here for jobs
    std::condition_variable free_;  // the loop waits here for a block or an empty queue
    std::deque<Job> queue_;
    std::vector<char*> spare_;
    std::vector<Done> done_;
    std::function<void()> wake_;
    bool busy_ = false;
    bool urgent_ = false;  // a lone block is to be written too
    bool quit_ = false;
    std::thread thread_;  // started with the first write
};

}  // namespace multidl

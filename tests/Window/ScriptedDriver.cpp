#include "ScriptedDriver.h"

#include <condition_variable>
#include <mutex>

namespace scripted {
namespace {

struct State {
    std::mutex mutex;
    std::condition_variable cv;
    Script script;
    std::int64_t size = 0;
    std::vector<Run> runs;
    std::vector<std::wstring> sizeQueries;
    int stops = 0;
    int finished = 0;
    bool holdSize = false;
};

// Never deleted, so a thread still running at process exit cannot meet a destroyed mutex.
State& St() {
    static State* state = new State;
    return *state;
}

}  // namespace

void Reset() {
    std::lock_guard lock(St().mutex);
    St().script = nullptr;
    St().size = 0;
    St().runs.clear();
    St().sizeQueries.clear();
    St().stops = 0;
    St().finished = 0;
    St().holdSize = false;
}

void HoldSizeQueries(bool hold) {
    {
        std::lock_guard lock(St().mutex);
        St().holdSize = hold;
    }
    St().cv.notify_all();
}

void SetScript(Script script) {
    std::lock_guard lock(St().mutex);
    St().script = std::move(script);
}

void SetFileSize(std::int64_t size) {
    std::lock_guard lock(St().mutex);
    St().size = size;
}

std::vector<Run> Runs() {
    std::lock_guard lock(St().mutex);
    return St().runs;
}

std::vector<std::wstring> SizeQueries() {
    std::lock_guard lock(St().mutex);
    return St().sizeQueries;
}

int StopCalls() {
    std::lock_guard lock(St().mutex);
    return St().stops;
}

int Finished() {
    std::lock_guard lock(St().mutex);
    return St().finished;
}

// Take `before` from an earlier StopCalls(): a stop that arrives before the wait begins then still
// counts. Returns false on timeout.
bool WaitForStop(int before, std::chrono::milliseconds timeout) {
    std::unique_lock lock(St().mutex);
    return St().cv.wait_for(lock, timeout, [&] { return St().stops > before; });
}

}  // namespace scripted

bool StartHttpDownload(DownloadParam* param, HttpDownloadCallback callback, void* /*userData*/) {
    using namespace scripted;
    Script script;
    int index = 0;
    {
        // Index and record are made under one lock, so they match. The script is copied to run
        // unlocked, since WaitForStop takes the same mutex.
        std::lock_guard lock(St().mutex);
        index = static_cast<int>(St().runs.size());
        St().runs.push_back({param->connections, param->owner, param->url, param->savePath});
        script = St().script;
    }
    callback(kDownloadEvent_Start, 0, 0, param->owner);
    auto percent = [&](int p) { callback(kDownloadEvent_Percent, p, 0, param->owner); };
    std::int32_t result = script ? script(index, percent) : kDownloadResult_Failed;
    callback(kDownloadEvent_End, result, 1, param->owner);
    {
        // Counted after the end callback returns, so a raised Finished() means that event was
        // delivered.
        std::lock_guard lock(St().mutex);
        ++St().finished;
    }
    St().cv.notify_all();
    return result == kDownloadResult_Success;
}

void StopHttpDownload() {
    using namespace scripted;
    {
        std::lock_guard lock(St().mutex);
        ++St().stops;
    }
    St().cv.notify_all();
}

int64_t GetHttpFileSize(const std::wstring& url) {
    using namespace scripted;
    std::unique_lock lock(St().mutex);
    St().sizeQueries.push_back(url);
    St().cv.wait(lock, [] { return !St().holdSize; });
    return St().size;
}

// The installer download driver as the window's tests script it: each run records what
// the window asked for, sends the events a script gives, and ends with its result. It
// takes the driver's place in the test executable (StartHttpDownload, StopHttpDownload,
// GetHttpFileSize), so the window's handling of every outcome can be driven exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/HttpDownload.h"

namespace scripted {

struct Run {
    std::int32_t connections = 0;
    void* owner = nullptr;
    std::wstring url;
    std::wstring savePath;
};

// Sends percent events through send, then returns the run's result. Runs on the download
// thread. index counts runs from 0.
using Script = std::function<std::int32_t(int index, const std::function<void(int)>& percent)>;

void Reset();
void SetScript(Script script);
void SetFileSize(std::int64_t size);
// While held, size queries wait (the preparation stays in its size query).
void HoldSizeQueries(bool hold);
[[nodiscard]] std::vector<Run> Runs();
[[nodiscard]] std::vector<std::wstring> SizeQueries();
[[nodiscard]] int StopCalls();
// Inside a script: waits until StopHttpDownload has been called more than `before` times.
bool WaitForStop(int before, std::chrono::milliseconds timeout);
// The number of runs that have returned.
[[nodiscard]] int Finished();

}  // namespace scripted

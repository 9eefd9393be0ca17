// The download manager's task API: what the installer download driver calls.
#pragma once

#include <cstdint>
#include <string>

// A task's state, kept in the task and copied into its status record.
enum DownloadTaskState : int32_t {
    kTask_Failed = 1,       // the engine raised an error while starting or transferring
    kTask_Stopped = 2,      // stopped on request, or the transfer ended short
    kTask_Downloading = 3,  // the engine has opened the file and is transferring
    kTask_Complete = 4,     // all bytes received and moved to the save path
    kTask_Starting = 5,     // added, or started and not yet transferring
    kTask_Stopping = 6,     // a stop request is stopping the engine
};

// Names a task for the life of the process; never null, never reused.
using DownloadTaskHandle = void*;

struct DownloadTaskParam {
    std::string url;  // in the user-default locale's code page
    std::wstring savePath;
};

// Filled by QueryDownloadTask; the caller clears it first.
struct DownloadTaskInfo {
    int32_t state = 0;
    int32_t reserved = 0;  // never written by the manager
    // The save path once complete; otherwise the partial file's path once the engine has
    // been started, and empty before.
    std::wstring name;
    int64_t totalSize = 0;  // -1 while the engine does not know it
    int64_t bytesDone = 0;
    float fraction = 0.0f;  // bytes done / total size; 0 while the size is unknown or 0
    int32_t rate = 0;       // bytes per second, smoothed by the engine
    // Once the state is kTask_Failed: why, as the engine reported it (for the log).
    std::string failure;
};

// Adds a task for the URL, or finds the one already added for it (which keeps its first
// save path, connection count and time-out).
DownloadTaskHandle AddDownloadTask(const DownloadTaskParam* param, int32_t connections,
                                   int32_t timeoutSeconds);
// Starts the task on a thread of its own; false for an unknown handle or a task whose run
// is still going.
bool StartDownloadTask(DownloadTaskHandle task);
// False before any task was added, or for an unknown handle; `info` is then untouched.
bool QueryDownloadTask(DownloadTaskHandle task, DownloadTaskInfo* info);
// Stops a downloading task; a task in any other state is left alone. False only before any
// task was added.
bool StopDownloadTask(DownloadTaskHandle task);

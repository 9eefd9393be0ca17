// The installer download driver: the one piece of the download engine that the window
// talks to. It drives one download through the download manager's task API and reports
// through a plain callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/DownloadHistory.h"
#include "download/DownloadTask.h"

// The request for one download; the caller keeps it alive until StartHttpDownload returns.
struct DownloadParam {
    int32_t connections = 0;
    void* owner = nullptr;  // handed back as the last argument of every callback
    std::wstring url;
    std::wstring savePath;
};

// (event, a, b, owner), called on the thread that runs the download.
using HttpDownloadCallback = void (*)(int32_t event, int32_t a, int32_t b, void* owner);

enum DownloadEvent : int32_t {
    kDownloadEvent_Start = 0,    // once, first: a = b = 0
    kDownloadEvent_Percent = 3,  // after each poll that read the task as downloading: a = percent
    kDownloadEvent_End = 4,      // once, last: a = the result, b = elapsed whole seconds
};

enum DownloadResult : int32_t {
    kDownloadResult_Success = 0,      // the file is in place under the save path
    kDownloadResult_Incomplete = -2,  // the task stopped, or the transfer ended short
    kDownloadResult_Failed = -4,      // the engine failed to start or to transfer
    kDownloadResult_Cancelled = -5,   // StopHttpDownload cancelled the drive
};

class CNVDownload {
public:
    CNVDownload(DownloadParam* param, HttpDownloadCallback callback, void* userData);

    // Runs the download to its end on the calling thread; returns a DownloadResult.
    int32_t Download();
    // Stops the task and takes it away from the driver; the polling run then cancels.
    void Stop();

private:
    void Send(int32_t event, int32_t a, int32_t b) const;

    DownloadParam* param_ = nullptr;
    HttpDownloadCallback callback_ = nullptr;
    void* userData_ = nullptr;
    // Written by Stop on another thread while Download polls.
    std::atomic<DownloadTaskHandle> task_{nullptr};
    std::atomic<DownloadTaskHandle> stoppedTask_{nullptr};
};

// Makes a new driver the current one and runs its download on this thread; true when the
// result was kDownloadResult_Success. A driver that is replaced while its download still
// runs stays alive until that download has returned.
bool StartHttpDownload(DownloadParam* param, HttpDownloadCallback callback, void* userData);
// Stops the current driver's task and clears it; does not wait.
void StopHttpDownload();

// The size in bytes that a HEAD request for `url` reports in its Content-Length; 0 when
// the URL cannot be opened or the length cannot be read.
int64_t GetHttpFileSize(const std::wstring& url);

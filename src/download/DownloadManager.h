// Every download task of the process: a handle for each, found again by its URL, started
// on a thread of its own, stopped and queried.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "download/DownloadObj.h"
#include "download/DownloadTask.h"

// The task key of a URL: the CRC-32 of its bytes in lower-case hexadecimal, without
// leading zeros.
std::string MakeUrlKey(const std::string& url);

class DownloadManager {
public:
    DownloadManager() = default;
    // The process's manager lives to the end; one destroyed earlier frees its handles.
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    DownloadTaskHandle AddTask(const std::string& url, const std::wstring& savePath,
                               int32_t connections, int32_t timeoutSeconds);
    // The handle for `key`, and whether the key was known; an unknown key gets a new one.
    std::pair<DownloadTaskHandle, bool> GetTaskId(const std::string& key);
    std::shared_ptr<DownloadObj> FindTask(DownloadTaskHandle task);
    bool StartTask(DownloadTaskHandle task);
    void StopTask(DownloadTaskHandle task);
    bool QueryTask(DownloadTaskHandle task, DownloadTaskInfo& info);

private:
    // Handed to every task; never changed, so downloads go direct and unthrottled.
    std::string proxyHost_;
    int32_t proxyPort_ = 0;
    std::string proxyUser_;
    std::string proxyPassword_;
    int32_t proxyType_ = 0;
    int32_t downloadRateLimit_ = -1;

    std::mutex taskLock_;
    std::unordered_map<DownloadTaskHandle, std::shared_ptr<DownloadObj>> tasks_;
    std::mutex keyLock_;
    std::unordered_map<std::string, DownloadTaskHandle> keys_;
};

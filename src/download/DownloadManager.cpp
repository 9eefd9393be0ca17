#include "download/DownloadManager.h"

#include <boost/crc.hpp>

#include <atomic>
#include <locale>
#include <sstream>
#include <thread>

#include "platform/os/Utf8.h"

namespace {

// Created by the first add or start and kept to the end of the process.
std::atomic<DownloadManager*> g_manager{nullptr};

DownloadManager* Manager() {
    return g_manager.load();
}

DownloadManager* CreateManager() {
    DownloadManager* manager = g_manager.load();
    if (manager == nullptr) {
        auto* fresh = new DownloadManager();
        // Two threads may both find no manager and build one, but only one exchange succeeds. A
        // failed exchange loads the winner's pointer into manager, so the loser deletes its own
        // object and returns the shared one.
        if (g_manager.compare_exchange_strong(manager, fresh)) {
            manager = fresh;
        } else {
            delete fresh;
        }
    }
    return manager;
}

}  // namespace

std::string MakeUrlKey(const std::string& url) {
    boost::crc_32_type crc;
    crc.process_bytes(url.data(), url.size());
    std::ostringstream out;
    // A global locale with digit grouping would put separators into the number and so change the
    // key; the classic locale has none.
    out.imbue(std::locale::classic());
    out << std::hex << crc.checksum();
    return out.str();
}

DownloadManager::~DownloadManager() {
    for (auto& [key, handle] : keys_) {
        // The handles are allocated as char in GetTaskId, and must be deleted as that type because
        // deleting a void pointer is undefined.
        delete static_cast<char*>(handle);
    }
}

std::pair<DownloadTaskHandle, bool> DownloadManager::GetTaskId(const std::string& key) {
    // Lookup and insertion share one lock, so of two threads asking for the same new key only one
    // is told it is new, and both get the same handle.
    std::lock_guard<std::mutex> guard(keyLock_);
    auto it = keys_.find(key);
    if (it != keys_.end() && it->second != nullptr) {
        return {it->second, true};
    }
    // A block that is never freed gives a handle that is unique for the life of the process.
    DownloadTaskHandle handle = new char(0);
    keys_[key] = handle;
    return {handle, false};
}

DownloadTaskHandle DownloadManager::AddTask(const std::string& url, const std::wstring& savePath,
                                            int32_t connections, int32_t timeoutSeconds) {
    const std::string key = MakeUrlKey(url);
    const auto [handle, known] = GetTaskId(key);
    // Only the caller told that the key is new goes on to build a task object, so a handle never
    // gets a second one.
    if (known) {
        return handle;
    }
    auto task = std::make_shared<DownloadObj>(handle);
    task->state = kTask_Starting;
    task->url = url;
    task->key = key;
    task->savePath = savePath;
    multidl::settings& s = task->settings;
    s.connections = connections;
    s.pieces_per_request = 8;
    s.piece_size = -1;
    s.time_out = timeoutSeconds;
    s.download_rate_limit = downloadRateLimit_;
    s.proxy.hostname = proxyHost_;
    s.proxy.port = proxyPort_;
    s.proxy.username = proxyUser_;
    s.proxy.password = proxyPassword_;
    s.proxy.type = static_cast<multidl::proxy_type>(proxyType_);
    // For a save path of setup.exe these are setup.exe.cfg and setup.exe.tmp. DownloadObj builds
    // the same names again to move and remove the files, so the suffixes must change in both
    // places.
    s.meta_file = pathconv::ToNative(savePath + L".cfg");
    s.data_file = pathconv::ToNative(savePath + L".tmp");
    // Every run asks for the URL given now, not the one the record kept after redirects.
    s.use_recorded_url = false;
    s.check_certificate = true;
    {
        // The task enters the map only after its settings are filled in, so whoever finds it there
        // can start it.
        std::lock_guard<std::mutex> guard(taskLock_);
        tasks_[handle] = task;
    }
    {
        std::lock_guard<std::mutex> guard(keyLock_);
        keys_[key] = handle;
    }
    return handle;
}

std::shared_ptr<DownloadObj> DownloadManager::FindTask(DownloadTaskHandle task) {
    if (task == nullptr) {
        return nullptr;
    }
    // The lock covers only the lookup. The returned shared pointer keeps the task alive, so
    // callers use its engine without blocking the map.
    std::lock_guard<std::mutex> guard(taskLock_);
    auto it = tasks_.find(task);
    return it == tasks_.end() ? nullptr : it->second;
}

bool DownloadManager::StartTask(DownloadTaskHandle task) {
    std::shared_ptr<DownloadObj> obj = FindTask(task);
    if (!obj) {
        return false;
    }
    std::uint64_t start = 0;
    {
        std::lock_guard<std::mutex> guard(obj->control);
        // A run going on that nobody stopped is simply polled; a stopping one is followed
        // by this start, whose thread waits for it to end.
        if (!obj->MayStartLocked()) {
            return false;
        }
        start = obj->AcceptStartLocked();
    }
    std::thread([obj, start] { obj->Run(start); }).detach();
    return true;
}

void DownloadManager::StopTask(DownloadTaskHandle task) {
    if (task == nullptr) {
        return;
    }
    std::shared_ptr<DownloadObj> obj = FindTask(task);
    if (!obj) {
        return;
    }
    // Only a downloading task is stopped. The run's own state changes wait for this, so a
    // run that ends meanwhile keeps the state it sets (a completed task must not read as
    // stopped).
    std::lock_guard<std::mutex> guard(obj->control);
    if (obj->state != kTask_Downloading) {
        return;
    }
    obj->state = kTask_Stopping;
    obj->stopRequested = true;
    obj->engine->stop();
    obj->state = kTask_Stopped;
}

bool DownloadManager::QueryTask(DownloadTaskHandle task, DownloadTaskInfo& info) {
    std::shared_ptr<DownloadObj> obj = FindTask(task);
    if (!obj) {
        return false;
    }
    const int64_t done = obj->engine->bytes_download();
    const int64_t total = obj->engine->file_size();
    info.state = obj->state;
    info.totalSize = total;
    info.bytesDone = done;
    // An unknown (-1) or empty size has no meaningful fraction.
    info.fraction = total > 0 ? static_cast<float>(done) / static_cast<float>(total) : 0.0f;
    info.rate = obj->engine->download_rate();
    info.name = info.state == kTask_Complete ? obj->savePath
                                             : pathconv::FromNative(obj->engine->file_name());
    if (info.state == kTask_Failed) {
        info.failure = obj->Failure();
    }
    return true;
}

DownloadTaskHandle AddDownloadTask(const DownloadTaskParam* param, int32_t connections,
                                   int32_t timeoutSeconds) {
    DownloadManager* manager = CreateManager();
    if (param == nullptr) {
        return nullptr;
    }
    return manager->AddTask(param->url, param->savePath, connections, timeoutSeconds);
}

bool StartDownloadTask(DownloadTaskHandle task) {
    return CreateManager()->StartTask(task);
}

bool QueryDownloadTask(DownloadTaskHandle task, DownloadTaskInfo* info) {
    DownloadManager* manager = Manager();
    if (manager == nullptr || info == nullptr) {
        return false;
    }
    return manager->QueryTask(task, *info);
}

// True says only that a manager exists; a null or unknown handle also gives true, with nothing
// stopped.
bool StopDownloadTask(DownloadTaskHandle task) {
    DownloadManager* manager = Manager();
    if (manager == nullptr) {
        return false;
    }
    manager->StopTask(task);
    return true;
}

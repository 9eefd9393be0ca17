#include "download/HttpDownload.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "common/Log.h"
#include "common/StringConvert.h"
#include "tool/WinHttpRequest.h"

namespace {

constexpr int32_t kTimeoutSeconds = 20;
constexpr auto kPollPeriod = std::chrono::milliseconds(800);
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

#define NV_LOG(...) LogPrintfA("CNVDownload::Download", __FILE__, __LINE__, 1, __VA_ARGS__)

// The current driver. Never destroyed, so that a download thread still running when the
// process exits never sees it go away.
struct DriverSlot {
    // Guards the pointer below, not the driver it points to.
    std::mutex mutex;
    std::shared_ptr<CNVDownload> driver;
};

DriverSlot& Slot() {
    static DriverSlot* slot = new DriverSlot();
    return *slot;
}

// The HEAD size query. The request class reads the length as a 32-bit number, which
// cannot carry an installer of 4 GiB or more; this reads the header's text instead.
class SizeRequest : public CWinHttpRequest {
public:
    bool GetUrlFileSize64(int64_t& size) {
        if (!request_) {
            return false;
        }
        std::wstring text;
        if (!winhttp::QueryHeaders(request_, winhttp::QUERY_CONTENT_LENGTH, text)) {
            ShowApiError("WinHttpQueryHeaders", winhttp::GetLastError(),
                         msgtable::GetModule("wininet.dll"), "CWinHttpRequest::GetUrlFileSize");
            return false;
        }
        // Eighteen digits at most stay below the 64-bit limit of about 9.2e18, and the digit test
        // refuses signs, blanks and lists, so stoll below cannot throw. On any false return size
        // is left as it was.
        if (text.empty() || text.size() > 18 ||
            text.find_first_not_of(L"0123456789") != std::wstring::npos) {
            return false;
        }
        size = std::stoll(text);
        return true;
    }
};

}  // namespace

CNVDownload::CNVDownload(DownloadParam* param, HttpDownloadCallback callback, void* userData)
    : param_(param), callback_(callback), userData_(userData) {}

// Without a param there is no owner to hand back, so no event is sent, not even the start and end
// ones.
void CNVDownload::Send(int32_t event, int32_t a, int32_t b) const {
    if (callback_ != nullptr && param_ != nullptr) {
        callback_(event, a, b, param_->owner);
    }
}

int32_t CNVDownload::Download() {
    NV_LOG("Download....");
    const std::time_t start = std::time(nullptr);
    Send(kDownloadEvent_Start, 0, 0);

    if (param_ != nullptr) {
        const DownloadTaskParam taskParam{WideToMbcs(param_->url), param_->savePath};
        stoppedTask_ = nullptr;
        task_ = AddDownloadTask(&taskParam, param_->connections, kTimeoutSeconds);
        // A task still running from an earlier start keeps running and is simply polled.
        StartDownloadTask(task_);
    }

    int32_t result = kDownloadResult_Cancelled;
    bool ended = false;  // by the task's state, with the task still ours
    for (DownloadTaskHandle task = task_; task != nullptr; task = task_) {
        DownloadTaskInfo info;
        QueryDownloadTask(task, &info);
        std::this_thread::sleep_for(kPollPeriod);
        bool leave = true;
        switch (info.state) {
            case kTask_Complete:
                result = kDownloadResult_Success;
                break;
            case kTask_Failed:
                result = kDownloadResult_Failed;
                // The end line says only that it failed; support needs to know why.
                NV_LOG("HttpDownload failed: %s",
                       info.failure.empty() ? "no reason given" : info.failure.c_str());
                break;
            case kTask_Stopped:
                result = kDownloadResult_Incomplete;
                break;
            case kTask_Downloading:
                Send(kDownloadEvent_Percent, static_cast<int32_t>(info.fraction * 100.0f), 0);
                leave = false;
                break;
            default:
                leave = false;
                break;
        }
        if (leave) {
            // A stop that came meanwhile decides the result.
            ended = task_ != nullptr;
            break;
        }
    }

    if (!ended) {
        NV_LOG("HttpDownload avhttp user maybe cancel.");
        result = kDownloadResult_Cancelled;
        std::this_thread::sleep_for(kCancelGrace);
        DownloadTaskHandle stopped = stoppedTask_;
        DownloadTaskInfo info;
        if (stopped != nullptr && QueryDownloadTask(stopped, &info) &&
            info.state == kTask_Complete) {
            NV_LOG("HttpDownload avhttp cancel but almost complete.");
            result = kDownloadResult_Success;
        }
    }

    const auto elapsed = static_cast<int32_t>(std::time(nullptr) - start);
    // The word for seconds, in code page 936, whatever the system's code page.
    NV_LOG("HttpDownload,ret = %d (time = %d \xC3\xEB)", result, elapsed);
    Send(kDownloadEvent_End, result, elapsed);
    return result;
}

void CNVDownload::Stop() {
    DownloadTaskHandle task = task_;
    StopDownloadTask(task);
    // Stored before task_ is cleared, because Download reads stoppedTask_ once it has seen task_
    // become null.
    stoppedTask_ = task;
    task_ = nullptr;
}

bool StartHttpDownload(DownloadParam* param, HttpDownloadCallback callback, void* userData) {
    auto driver = std::make_shared<CNVDownload>(param, callback, userData);
    {
        // The lock is released before Download runs; held any longer, it would block
        // StopHttpDownload until the download had ended.
        std::lock_guard<std::mutex> guard(Slot().mutex);
        Slot().driver = driver;
    }
    return driver->Download() == kDownloadResult_Success;
}

void StopHttpDownload() {
    std::shared_ptr<CNVDownload> driver;
    {
        // Copying the pointer keeps the driver alive if another start replaces it, and lets Stop
        // run outside the lock. Before the first start it is null.
        std::lock_guard<std::mutex> guard(Slot().mutex);
        driver = Slot().driver;
    }
    if (driver) {
        driver->Stop();
    }
}

int64_t GetHttpFileSize(const std::wstring& url) {
    SizeRequest request;
    request.SetMethod(L"HEAD");
    int64_t size = 0;
    // A result of 0 can also be a length of zero that the server reported; the caller cannot tell
    // the two apart.
    if (!request.OpenUrl(url) || !request.GetUrlFileSize64(size)) {
        return 0;
    }
    return size;
}

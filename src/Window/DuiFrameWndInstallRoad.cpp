// The Install click and the preparation of the download: the path check, the worker
// threads, the redirect probe, the size and free-space checks and the download thread.
#include <sys/stat.h>

#include <cerrno>
#include <cwchar>
#include <system_error>
#include <thread>

#include "Window/DuiFrameWnd.h"
#include "Window/WindowLog.h"
#include "common/SystemUtils.h"
#include "download/DownloadHistory.h"
#include "download/HttpDownload.h"
#include "platform/net/WinHttp.h"
#include "platform/os/Utf8.h"

#include "common/GA.h"

namespace {

// Starts fn on a detached thread; false when no thread could be had.
template <class F, class... Args>
bool StartDetached(const char* what, F&& fn, Args&&... args) {
    try {
        // std::thread copies or moves each argument into storage of its own, so the strings passed
        // here outlive the caller. Pointers such as the window are copied as plain pointers, and
        // what they point to must stay alive as long as the thread uses it. When the system has no
        // thread to give, the constructor throws and fn never runs.
        std::thread(std::forward<F>(fn), std::forward<Args>(args)...).detach();
        return true;
    } catch (const std::system_error& e) {
        LogPrintfA("StartDetached", "DuiFrameWnd", __LINE__, 1, "%s thread not started: %s", what,
                   e.what());
        return false;
    }
}

// Gives 0 when stat succeeds, otherwise its errno, so callers can tell a missing path from one
// that is merely unreadable.
int StatErrno(const std::wstring& path) {
    struct stat st {};
    return ::stat(pathconv::ToNative(path).c_str(), &st) == 0 ? 0 : errno;
}

}  // namespace

void CDuiFrameWnd::OnClickInstall() {
    static const char* const kFn = "CDuiFrameWnd::OnClickInstall";
    WND_LOGA(kFn, "OnClickInstall");
    ShowTip(L"");
    std::wstring path;
    if (ui::Control* edit = FindControl(L"edit_path")) {
        path = edit->GetText();
    }
    if (path.empty() || path.back() != L'/') {
        path += L'/';
    }
    SetInstallPath(path);
    WND_LOGW(L"CDuiFrameWnd::OnClickInstall", L"sel path:%ls", path.c_str());
    int exists = 0;
    if (CheckPathValid(path, &exists) == 0 && exists == 0) {
        ShowTip(LangManager.GetText(L"STR_PATH_INVALID"));
        return;
    }
    WND_LOGA(kFn, "sel path end");
    StartDetached("carousel", CarouselThread, this);
    StartPreparation();
    WND_LOGA(kFn, "send ga begin");
    StartSendGAThread(0);
    WND_LOGA(kFn, "send ga end");
    WND_LOGA(kFn, "change page downloading begin");
    UpdateWindowSate(kWindow_Downloading);
    WND_LOGA(kFn, "change page downloading end");
    SetTimer(kTimer_CarouselReady, 1000);
}

// Returns 1 to accept and 0 to refuse; *exists becomes 1 only when the folder itself was found.
// With "/a" present and "/a/b" absent, "/a/b/" gives 1 with *exists 0; with "/a" absent too it
// gives 0.
int CheckPathValid(const std::wstring& path, int* exists) {
    *exists = 0;
    std::wstring folder = path;
    if (!folder.empty() && folder.back() == L'/') {
        folder.pop_back();
    }
    // The added "/." makes stat succeed only on a folder; a plain file of that name gives ENOTDIR.
    int err = StatErrno(folder + L"/.");
    if (err == 0) {
        *exists = 1;
        return 1;
    }
    // The folder is refused only when the path leading to it is missing: a last folder
    // that does not exist yet is made with the install folder.
    if (err == ENOTDIR) {
        return 0;
    }
    // Other errors, such as a denied search permission, do not prove that the path is missing, so
    // it is accepted.
    if (err != ENOENT) {
        return 1;
    }
    std::wstring::size_type slash = folder.rfind(L'/');
    std::wstring parent = slash == std::wstring::npos ? L"." : folder.substr(0, slash);
    // For "/new" the only slash is at position 0 and the parent comes out empty, which means the
    // root.
    if (parent.empty()) {
        parent = L"/";
    }
    int parentErr = StatErrno(parent + L"/.");
    return parentErr == ENOENT || parentErr == ENOTDIR ? 0 : 1;
}

namespace {

// The storage message: the space needed (three times the installer's size) and its unit.
void ShowStorageShortfall(CDuiFrameWnd* window, std::int32_t sizeMB) {
    std::wstring unit = window->LangManager.GetText(L"STR_MB");
    if (unit.empty()) {
        unit = L"MB";
    }
    std::wstring storage = window->LangManager.GetText(L"STR_STORAGE");
    std::wstring message(storage.size() + unit.size() + 32, L'\0');
    int n = std::swprintf(message.data(), message.size(), L"%ls %d %ls", storage.c_str(),
                          3 * sizeMB, unit.c_str());
    message.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    int answer = ui::MessageBox(window->GetHWND(), message, window->GetWindowTitle(),
                                window->MessageBoxFlags(ui::MB_OK));
    if (answer == ui::IDOK) {
        window->SetProgress(0);
        window->UpdateWindowSate(kWindow_Init);
    }
}

}  // namespace

bool CDuiFrameWnd::StartPreparation() {
    auto job = std::make_shared<PreparationJob>();
    job->altUrl = LangManager.GetDownloadUrlEx();
    job->url = GetDownloadUrl();
    job->installPath = GetInstallPath();
    const std::uint64_t number = ++road_.preparation;
    if (!StartDetached("preparation", DownloadPrepThread, job, number, this)) {
        return false;
    }
    preparation_ = std::move(job);
    road_.preparing = true;
    return true;
}

void DownloadPrepThread(std::shared_ptr<PreparationJob> job, std::uint64_t number,
                        CDuiFrameWnd* window) {
    static const char* const kFn = "DownloadPrepThread";
    if (!job->altUrl.empty()) {
        std::wstring host, path, alt = job->altUrl;
        SplitUrl(alt, host, path);
        if (GetRedirectUrl(host, path, alt)) {
            job->url = alt;
            job->redirected = true;
            WND_LOGW(L"DownloadPrepThread", L"get redirect Url:%ls", alt.c_str());
        }
    }
    WND_LOGA(kFn, "get file size begin");
    job->size = GetHttpFileSize(job->url);
    job->sizeMB = static_cast<std::int32_t>(job->size >> 20);
    WND_LOGA(kFn, "get file size end");
    // The volume that holds the installation path stands for the Windows drive.
    WND_LOGA(kFn, "get disk size begin");
    bool ok = GetDiskFreeSpaceMB(job->installPath, job->freeMB);
    WND_LOGA(kFn, "get disk size end");
    if (!ok) {
        WND_LOGA(kFn, "OnClickInstall\xA3\xBAGetFreeSize Failed");
        job->outcome = PreparationJob::kNoFreeSpace;
    } else if (job->freeMB < 3 * job->sizeMB) {
        WND_LOGA(kFn,
                 "OnClickInstall\xA3\xBA"
                 "filesize:%dMB--FreeSize:%dMB",
                 job->sizeMB, job->freeMB);
        job->outcome = PreparationJob::kTooLittleSpace;
    }
    // Dropped when the window has gone meanwhile.
    ui::PostMessage(window, kMsg_Prepared, static_cast<ui::WPARAM>(number), 0);
}

void CDuiFrameWnd::OnPrepared(const PreparationJob& job) {
    static const char* const kFn = "DownloadPrepThread";
    road_.preparing = false;
    if (job.redirected) {
        SetDownloadUrl(job.url);
    }
    if (CurrentState != kWindow_Downloading) {
        return;
    }
    bool failed = false;
    switch (job.outcome) {
        case PreparationJob::kNoFreeSpace:
            failed = true;
            break;
        case PreparationJob::kTooLittleSpace:
            ShowStorageShortfall(this, job.sizeMB);
            return;
        case PreparationJob::kReady: {
            std::wstring savePath = GetSavePath();
            JudgeDeleteHistoryFile(job.url, job.size, savePath);
            if (!StartDownloadThread(job.url, savePath)) {
                WND_LOGA(kFn, "download not started");
                failed = true;
            }
            break;
        }
    }
    if (!failed) {
        return;
    }
    // The download could not even be started (no free-space answer, no URL): the user
    // gets the failed-download choices, and Retry prepares again.
    int answer = AskDownloadFailed();
    if (answer == ui::IDRETRY) {
        StartPreparation();
    } else {
        DownloadFailedAnswer(answer);
    }
}

bool GetRedirectUrlOnPort(const std::wstring& host, std::uint16_t port, const std::wstring& path,
                          std::wstring& url) {
    winhttp::Handle session = winhttp::Open(L"", winhttp::ACCESS_TYPE_DEFAULT_PROXY, L"", L"", 0);
    if (!session) {
        return false;
    }
    // With redirects followed automatically, the status read below would be that of the final page
    // and the 302 would never be seen.
    if (!winhttp::SetOption(session, winhttp::OPTION_REDIRECT_POLICY,
                            winhttp::OPTION_REDIRECT_POLICY_NEVER)) {
        return false;
    }
    winhttp::Handle connect = winhttp::Connect(session, host, port, 0);
    if (!connect) {
        return false;
    }
    winhttp::Handle request = winhttp::OpenRequest(connect, L"GET", path, L"", L"", {}, 0);
    if (!request) {
        return false;
    }
    if (!winhttp::SendRequest(request, L"", {}, 0, 0)) {
        return false;
    }
    if (!winhttp::ReceiveResponse(request, nullptr)) {
        LogPrintfA("GetRedirectUrl", "DuiFrameWnd", __LINE__, 1, "Error %d has occurred.\n",
                   static_cast<int>(winhttp::GetLastError()));
        return false;
    }
    std::wstring status;
    if (!winhttp::QueryHeaders(request, winhttp::QUERY_STATUS_CODE, status) ||
        std::wcstol(status.c_str(), nullptr, 10) != 302) {
        return false;
    }
    // A 302 without a Location is no redirect.
    std::wstring location;
    if (!winhttp::QueryHeaders(request, winhttp::QUERY_LOCATION, location)) {
        return false;
    }
    // The only write to url, so every failure above leaves the caller's value as it was.
    url = location;
    return true;
}

bool GetRedirectUrl(const std::wstring& host, const std::wstring& path, std::wstring& url) {
    return GetRedirectUrlOnPort(host, 80, path, url);
}

bool CDuiFrameWnd::StartDownloadThread(const std::wstring& url, const std::wstring& savePath) {
    if (url.empty() || savePath.empty()) {
        return false;
    }
    if (!StartDetached("download", HttpDownloadThread, url, savePath, this)) {
        return false;
    }
    road_.downloading = true;
    return true;
}

void HttpDownloadThread(std::wstring url, std::wstring savePath, CDuiFrameWnd* window) {
    DownloadParam param;
    param.connections = 8;
    param.owner = window;
    param.url = std::move(url);
    param.savePath = std::move(savePath);
    // param lives on this thread's stack, so its address is good only until this function returns.
    StartHttpDownload(&param, DownloadProgressCallback, nullptr);
}

std::uint32_t SendGAThreadProc(GAThreadParam* param) {
    bool result = false;
    switch (param->type) {
        case 1:
            result = param->ga->SendDownloaderInstalled();
            break;
        case 2:
            result = param->ga->SendInstalledSucceed();
            break;
        default:
            result = param->ga->SendDownloaderStartInstall();
            break;
    }
    param->result = result;
    delete param;
    return 0;
}

bool StartSendGAThread(std::int32_t type) {
    auto* param = new GAThreadParam;
    param->ga = CGA::GetInstance();
    param->type = type;
    if (!StartDetached("analytics", SendGAThreadProc, param)) {
        delete param;
        return false;
    }
    return true;
}

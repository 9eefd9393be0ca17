// What the window does with the download's progress and end, and the clean-up of the
// downloaded files.
#include <filesystem>

#include "Window/DuiFrameWnd.h"
#include "Window/WindowLog.h"
#include "common/ProcessUtils.h"
#include "common/SystemUtils.h"
#include "download/HttpDownload.h"
#include "platform/os/Utf8.h"

// Runs on the download thread: the events go to the window's thread, which acts on them
// (posts to a window that has gone are dropped).
void DownloadProgressCallback(std::int32_t event, std::int32_t a, std::int32_t /*b*/, void* owner) {
    auto* window = static_cast<CDuiFrameWnd*>(owner);
    if (event == kDownloadEvent_Percent) {
        ui::PostMessage(window, kMsg_DownloadPercent, static_cast<ui::WPARAM>(a), 0);
    } else if (event == kDownloadEvent_End) {
        ui::PostMessage(window, kMsg_DownloadEnd, static_cast<ui::WPARAM>(a), 0);
    }
}

void CDuiFrameWnd::OnDownloadEnd(int result) {
    road_.downloading = false;
    if (road_.paused) {
        // The run that the close question stopped has ended.
        if (result == kDownloadResult_Cancelled) {
            if (road_.resume) {
                // No was answered meanwhile: resume from the partial file.
                road_.paused = road_.resume = false;
                StartDownloadThread(GetDownloadUrl(), GetSavePath());
            }
            // Otherwise the question is still open, and its answer decides.
            return;
        }
        // Found complete (or ended otherwise) after all: handled as any end.
        road_.paused = road_.resume = false;
    }
    HttpDownloadEnd(result);
}

void CDuiFrameWnd::HttpDownloadEnd(int result) {
    switch (result) {
        case kDownloadResult_Success:
            DownloadSuccess();
            break;
        case kDownloadResult_Failed:
            DownloadFailed();
            break;
        case kDownloadResult_Incomplete:
            // The close is queued with the flag that skips the confirmation, as for an abort after
            // a failure.
            PostMessage(ui::WM_CLOSE, kCloseWithoutConfirm, 0);
            break;
        default:
            break;
    }
}

void CDuiFrameWnd::DownloadSuccess() {
    WND_LOGA("CDuiFrameWnd::DownloadSuccess", "HttpDownloadEnd\xA3\xBASuccess");
    StartSendGAThread(1);
    UpdateWindowSate(kWindow_Installing);
    // The bar stops where 100 percent of the download is mapped to by the callback, which need not
    // be 100.
    SetProgress(DownloadRatio);
}

int CDuiFrameWnd::AskDownloadFailed() {
    // Marked before the message box blocks, so the error shows while the user decides. The next
    // SetProgress sets the normal state again.
    if (Taskbar) {
        Taskbar->SetState(TBPF_ERROR);
    }
    std::wstring text = LangManager.GetText(L"STR_NETWORK_ERROR") + L"\n\n" +
                        LangManager.GetText(L"STR_OPERATE_TIP");
    return ui::MessageBox(GetHWND(), text, GetWindowTitle(),
                          MessageBoxFlags(ui::MB_ABORTRETRYIGNORE | ui::MB_ICONWARNING));
}

void CDuiFrameWnd::DownloadFailedAnswer(int answer) {
    switch (answer) {
        case ui::IDABORT:
            PostMessage(ui::WM_CLOSE, kCloseWithoutConfirm, 0);
            break;
        case ui::IDRETRY:
            DeleteDownloadFiles();
            // The failed run has ended; this only clears the driver's current task.
            StopHttpDownload();
            StartDownloadThread(GetDownloadUrl(), GetSavePath());
            break;
        case ui::IDIGNORE:
            // Empty only when the download could not be started at all.
            if (std::wstring url = GetDownloadUrl(); !url.empty()) {
                OpenUrl(GetHWND(), url);
            }
            DeleteDownloadFiles();
            // The Init branch of UpdateWindowSate does not touch the bar, so it is put back to 0
            // here.
            SetProgress(0);
            UpdateWindowSate(kWindow_Init);
            break;
        default:
            break;
    }
}

void CDuiFrameWnd::DownloadFailed() {
    WND_LOGA("CDuiFrameWnd::DownloadFailed",
             "HttpDownloadEnd\xA3\xBA"
             "Failed");
    DownloadFailedAnswer(AskDownloadFailed());
}

void CDuiFrameWnd::DeleteDownloadFiles() {
    // The process goes first, so that it is not still at work when the files are removed.
    KillSilentInstallProcess();
    std::error_code ec;
    // With an error code given, a missing or locked file raises no exception, and the second
    // removal is tried whatever the first one did.
    std::filesystem::remove(pathconv::ToNative(GetSavePath()), ec);
    std::filesystem::remove(pathconv::ToNative(ProgressFile), ec);
}

void CDuiFrameWnd::KillSilentInstallProcess() {
    // Only the installer this process started, with what it started itself: a process
    // found by its name may be anyone's.
    if (StopStartedInstaller()) {
        WND_LOGA("CDuiFrameWnd::KillSilentInstallProcess", "KillSilentInstallProcess");
    }
}

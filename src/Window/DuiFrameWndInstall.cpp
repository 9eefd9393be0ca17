// The silent installation and the finish: the running-product question, the install
// folder and its "domain" file, the signature check, the installer run with its progress,
// the finish page and the Start button.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Window/DuiFrameWnd.h"
#include "Window/WindowLog.h"
#include "common/ProcessUtils.h"
#include "common/StringConvert.h"
#include "common/SystemUtils.h"
#include "platform/os/Utf8.h"
#include "platform/trust/Trust.h"

#include "common/GA.h"

namespace {

// The install folder: the chosen path and the product's sub-folders.
std::wstring InstallFolder(const CDuiFrameWnd& window) {
    return window.GetInstallPath() + window.LangManager.GetInstallSubDir();
}

// An installer that may not or cannot run is handled as a failed download: it goes, and
// the user chooses between Abort, Retry and Ignore.
void InstallerRejected(CDuiFrameWnd* window) {
    window->DeleteDownloadFiles();
    window->KillTimer(kTimer_InstallProgress);
    window->UpdateWindowSate(kWindow_Downloading);
    window->DownloadFailed();
}

}  // namespace

void CDuiFrameWnd::StartInstallExe() {
    static const char* const kFn = "CDuiFrameWnd::StartInstallExe";
    std::uint32_t pid = 0;
    if (FindProcessByName(LangManager.GetExeName(), pid)) {
        WND_LOGA(kFn,
                 "StartInstallExe\xA3\xBA"
                 "FindProcess");
        if (Taskbar) {
            Taskbar->SetState(TBPF_PAUSED);
        }
        const int answer =
            ui::MessageBox(GetHWND(), LangManager.GetText(L"STR_SOFT_RUN"), GetWindowTitle(),
                           MessageBoxFlags(ui::MB_OKCANCEL | ui::MB_ICONWARNING));
        if (answer != ui::IDOK) {
            PostMessage(ui::WM_CLOSE, kCloseWithoutConfirm, 0);
            return;
        }
        KillProcessById(pid);
        if (Taskbar) {
            Taskbar->SetState(TBPF_NORMAL);
        }
    }

    const std::filesystem::path folder = pathconv::ToNative(InstallFolder(*this));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directory(folder, ec);
    }

    WriteDomainFile();
    StartProgressTimer();
    try {
        std::thread(StartInstallExeThread, this).detach();
    } catch (const std::system_error& e) {
        WND_LOGA(kFn, "install thread not started: %s", e.what());
    }
}

void CDuiFrameWnd::WriteDomainFile() {
    const std::string text = WideToMbcs(LangManager.GetDomain());
    if (text.empty()) {
        return;
    }
    const std::string path = pathconv::ToNative(InstallFolder(*this) + L"domain");
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

void CDuiFrameWnd::StartProgressTimer() {
    const std::string path = pathconv::ToNative(ProgressFile);
    // A value left from an earlier installation must be gone before the installer writes.
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        std::fclose(f);
        std::remove(path.c_str());
    }
    SetTimer(kTimer_InstallProgress, static_cast<unsigned>(ReadFileTimeout));
}

void StartInstallExeThread(CDuiFrameWnd* window) {
    static const char* const kFn = "StartInstallExeThread";
    // Opened once: the file checked is the file started, whatever the path names meanwhile.
    const process::ProgramFile installer(window->GetSavePath());
    const trust::VerifyResult trusted = trust::VerifyOpenFileSignature(installer.Descriptor());
    if (trusted != trust::VerifyResult::kVerified) {
        WND_LOGA(kFn, "StartInstallExe\xA3\xBAVerifyTrust failed: %s", trust::Describe(trusted));
        InstallerRejected(window);
        return;
    }
    if (!RunSilentInstaller(installer, window->GetInstallPath(), window->ProgressFile)) {
        // Not started at all: nothing was installed, so this is no finish.
        WND_LOGA(kFn, "StartInstallExe\xA3\xBAinstaller not started");
        InstallerRejected(window);
        return;
    }
    CGA::GetInstance()->SendInstalledSucceed();
    WND_LOGA(kFn, "StartInstallExe\xA3\xBASilentInstallation");
    window->UpdateWindowSate(kWindow_Finish);
}

void CDuiFrameWnd::ReadInstallProgress() {
    const std::string path = pathconv::ToNative(ProgressFile);
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return;
    }
    char text[11] = {};
    const std::size_t got = std::fread(text, 1, 10, f);
    std::fclose(f);
    text[got] = '\0';
    // atoi's reading, without its overflow: ten digits can pass the range of int.
    const long long n = std::strtoll(text, nullptr, 10);
    SetProgress(static_cast<int>(DownloadRatio + (100 - DownloadRatio) * n / 100));
}

void CDuiFrameWnd::InstallExeFinish() {
    WND_LOGA("CDuiFrameWnd::InstallExeFinish", "InstallExeFinish");
    KillTimer(kTimer_Banner);
    KillTimer(kTimer_InstallProgress);
    if (ui::Control* start = FindControl(L"btn_start")) {
        start->SetVisible(true);
    }
    if (ui::Control* install = FindControl(L"btn_install")) {
        install->SetVisible(false);
    }
    for (const wchar_t* name : {L"lineLayout", L"customLayout"}) {
        if (ui::Control* layout = FindControl(name)) {
            layout->SetAttribute(L"visible", L"false");
        }
    }
    if (ui::Control* tip = FindControl(L"control_tip")) {
        tip->SetVisible(false);
    }
    if (Taskbar) {
        Taskbar->SetState(TBPF_NORMAL);
        Taskbar->SetValue(100, 100);
    }
    if (!IsWindowVisible()) {
        ShowWindow(true, true);
    }
    DeleteDownloadFiles();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    if (Taskbar) {
        Taskbar->SetState(TBPF_NOPROGRESS);
    }
    if (const std::wstring url = LangManager.GetInstalledUrl(); !url.empty()) {
        OpenUrl(GetHWND(), url);
    }
}

void CDuiFrameWnd::OnClickStart() {
    const bool asAdmin = LangManager.IsRunAsAdmin();
    RunProgram(GetInstallPath() + LangManager.GetExeRelativePath(), asAdmin);
    PostMessage(ui::WM_CLOSE, kCloseWithoutConfirm, 0);
}

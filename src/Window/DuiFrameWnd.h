// The downloader's one window: the skinned frame with its four states, its controls and
// timers, and the road from the Install click through the download and the silent
// installation to the Start button.
//
// Threads: the window's methods are called on the user-interface thread and, along the
// Install road, on the worker threads that the window starts and never joins. Every
// control change goes through the toolkit, which runs it on the user-interface thread
// while the worker waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Window/TaskbarProgress.h"
#include "common/LanguageManager.h"
#include "platform/ui/Window.h"

class CGA;

// The window's state, kept in CurrentState.
enum WindowState : int {
    kWindow_Init = 0,
    kWindow_Downloading = 1,
    kWindow_Installing = 2,
    kWindow_Finish = 3,
};

// The window's timers.
enum WindowTimer : ui::UINT_PTR {
    kTimer_Banner = 11,           // banner rotation, every 4000 ms
    kTimer_InstallProgress = 12,  // the installer's progress file, every ReadFileTimeout ms
    kTimer_CarouselReady = 13,    // waits for the carousel list, every 1000 ms
};

// wParam of a posted WM_CLOSE that closes without the question.
inline constexpr ui::WPARAM kCloseWithoutConfirm = 1000;

// Resource ids of the executable.
inline constexpr std::uint32_t kIconResourceId = 101;
inline constexpr std::uint32_t kSkinResourceId = 104;    // "ZIPRES"
inline constexpr std::uint32_t kConfigResourceId = 105;  // RCDATA: the configuration zip
inline constexpr std::uint32_t kDomainResourceId = 106;  // RCDATA: the domain line

class CDuiFrameWnd : public ui::WindowImplBase {
public:
    CDuiFrameWnd();
    ~CDuiFrameWnd() override;

    // --- the toolkit's window base ---
    [[nodiscard]] std::wstring GetWindowClassName() const override;
    void InitWindow() override;
    void OnClick(ui::NotifyMsg& msg) override;
    [[nodiscard]] std::wstring GetSkinFolder() override;
    [[nodiscard]] std::wstring GetSkinFile() override;
    [[nodiscard]] ui::ResourceType GetResourceType() const override;
    [[nodiscard]] std::uint32_t GetResourceID() const override;
    ui::LRESULT OnClose(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam, bool& handled) override;
    ui::LRESULT OnDestroy(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                          bool& handled) override;
    ui::LRESULT HandleCustomMessage(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                                    bool& handled) override;
    [[nodiscard]] const ui::NotifyMap* GetMessageMap() const override;
    void Notify(ui::NotifyMsg& msg) override;

    // --- start-up ---
    // The window title, the text by which a second instance finds the window, and the
    // caption of every message box.
    [[nodiscard]] std::wstring GetWindowTitle() const;
    // Data folder, log, unpacked configuration and texts; once per process.
    void InitEnvironment();
    void InitData();
    void LoadResZipFile();
    void LoadDomainFile();
    void InitControlTexts();
    void InitGA();

    // --- states and progress ---
    void UpdateWindowSate(int state);
    void SetProgress(int percent);
    void ShowTip(const std::wstring& text);
    void InitTaskbarProgress();

    // --- controls and closing ---
    void OnSelectChanged(ui::NotifyMsg& msg);
    void OnTextChanged(ui::NotifyMsg& msg);
    void OnAgreeChanged();
    void OnFoldChanged();
    void OnBrowseFolder();

    // --- the Install click and the download ---
    void OnClickInstall();
    // False, and nothing started, when either is empty.
    bool StartDownloadThread(const std::wstring& url, const std::wstring& savePath);
    void HttpDownloadEnd(int result);
    void DownloadSuccess();
    void DownloadFailed();
    // The failed-download question (taskbar in the error state, Abort, Retry, Ignore);
    // returns the answer.
    int AskDownloadFailed();
    // The actions of an answer to that question; Retry starts the download again.
    void DownloadFailedAnswer(int answer);
    void DeleteDownloadFiles();
    void KillSilentInstallProcess();

    // --- the silent installation and the finish ---
    void StartInstallExe();
    void WriteDomainFile();
    void StartProgressTimer();
    void ReadInstallProgress();
    void InstallExeFinish();
    void OnClickStart();

    // --- the banner carousel ---
    void ShowNextBanner();
    // n counts from 1; banner may be null.
    bool ShowBanner(int n, ui::Control* banner);

    // --- shared with the worker threads ---
    // InstallPath and DownloadUrl are written by one thread while another may read them,
    // so they are read and written through these.
    [[nodiscard]] std::wstring GetInstallPath() const;
    void SetInstallPath(const std::wstring& path);
    [[nodiscard]] std::wstring GetDownloadUrl() const;
    void SetDownloadUrl(const std::wstring& url);
    // DataFolder + "norvane-download.exe".
    [[nodiscard]] std::wstring GetSavePath() const;
    // The message-box flags, with the right-to-left ones for a right-to-left language.
    [[nodiscard]] unsigned MessageBoxFlags(unsigned flags) const;

    std::wstring DataFolder;  // ends with "/"
    std::wstring InstallPath;
    std::wstring DownloadUrl;
    std::wstring ProgressFile;
    std::atomic<int> CurrentState{-1};
    ui::Edit* PathEdit = nullptr;
    ui::Label* TipLabel = nullptr;
    ui::CheckBox* FoldCheck = nullptr;
    ui::Label* ProgressLabel = nullptr;
    ui::Progress* ProgressBar = nullptr;
    CTaskbarProgress* Taskbar = nullptr;
    LanguageManager LangManager;
    int DownloadRatio = 90;
    int ReadFileTimeout = 1500;
    int BannerIndex = 0;
    std::atomic<int> BannerCount{-1};
    std::atomic<bool> CarouselReady{false};

private:
    mutable std::mutex sharedTextLock_;  // InstallPath, DownloadUrl
};

// The FileDescription of the file's version block; "" without one.
std::wstring GetFileDescription(const std::wstring& filePath);

// Non-zero when the folder can be used; exists := 1 when it exists already.
int CheckPathValid(const std::wstring& path, int* exists);

// The worker threads' bodies and helpers.
void DownloadPrepThread(CDuiFrameWnd* window);
// A plain-HTTP GET of path on host, port 80, redirects not followed: true with url
// replaced by the Location of a 302 answer.
bool GetRedirectUrl(const std::wstring& host, const std::wstring& path, std::wstring& url);
// The same on another port (the probe itself always uses 80).
bool GetRedirectUrlOnPort(const std::wstring& host, std::uint16_t port, const std::wstring& path,
                          std::wstring& url);
void HttpDownloadThread(std::wstring url, std::wstring savePath, CDuiFrameWnd* window);

// One analytics event for its own thread, which frees the record.
struct GAThreadParam {
    bool result = false;
    CGA* ga = nullptr;
    std::int32_t type = 0;  // 0 "Downloader_Start_Install", 1 "Downloader_Installed",
                            // 2 "Installed_Succeed"
};
std::uint32_t SendGAThreadProc(GAThreadParam* param);
// Starts SendGAThreadProc on a detached thread; false (nothing sent) when it cannot start.
bool StartSendGAThread(std::int32_t type);

// The download driver's callback; owner is the window.
void DownloadProgressCallback(std::int32_t event, std::int32_t a, std::int32_t b, void* owner);

void StartInstallExeThread(CDuiFrameWnd* window);

void CarouselThread(CDuiFrameWnd* window);
std::string HttpGetString(const std::wstring& url);
std::string GetFileMD5(const std::wstring& filePath);

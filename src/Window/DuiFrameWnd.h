// The downloader's one window: the skinned frame with its four states, its controls and
// timers, and the road from the Install click through the download and the silent
// installation to the Start button.
//
// Threads: the window's thread owns the Install road (the page, whether a download runs,
// whether the close question stopped it). The workers it starts (preparation, download,
// installation) take what they need by value and hand their results back as posted
// messages; none of them calls the window or touches a control.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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
    kTimer_FinishTail = 14,       // once, a second after the finish page
};

// What the road's workers post to the window.
enum RoadMessage : ui::UINT {
    kMsg_Prepared = ui::WM_USER + 101,  // the preparation has ended (its record holds why)
    kMsg_DownloadPercent,               // wParam: percent done
    kMsg_DownloadEnd,                   // wParam: the download result
    kMsg_InstallEnd,                    // wParam: an InstallOutcome, lParam: exit status
};

enum InstallOutcome : int {
    kInstall_Succeeded = 0,  // the installer ran and exited with 0
    kInstall_Rejected = 1,   // the signature does not verify: it never ran
    kInstall_Failed = 2,     // it could not start, exited non-zero or died by a signal
};

// One preparation of the download: what it was given and what it found. Shared by the
// preparation thread, which fills it, and the window, which reads it once posted.
struct PreparationJob {
    enum Outcome { kReady, kTooLittleSpace, kNoFreeSpace };
    // Given.
    std::wstring altUrl;  // "STR_DOWN_URLEX", probed for a redirect when not empty
    std::wstring url;
    std::wstring installPath;
    // Found.
    Outcome outcome = kReady;
    bool redirected = false;  // url is the redirect's target
    std::int64_t size = 0;
    std::int32_t sizeMB = 0;
    int freeMB = 0;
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
    // The road's posted results and the finish timer, then the toolkit's handling.
    ui::LRESULT HandleMessage(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam) override;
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
    // Starts the preparation thread (probe, size and free space); its result is posted.
    bool StartPreparation();
    void OnPrepared(const PreparationJob& job);
    // False, and nothing started, when either is empty (window's thread).
    bool StartDownloadThread(const std::wstring& url, const std::wstring& savePath);
    void OnDownloadEnd(int result);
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
    void OnInstallEnd(int outcome);
    // The taskbar cleared and the post-installation page, a second after the finish.
    void FinishTail();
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
    std::atomic<bool> CarouselRunning{false};  // a CarouselThread is fetching

    // The road's own state, on the window's thread only.
    struct Road {
        bool preparing = false;         // a preparation runs; it starts the download itself
        bool downloading = false;       // a download run has not reported its end
        bool paused = false;            // the close question stopped that run
        bool resume = false;            // No came before the stopped run had ended
        bool finishTail = false;        // FinishTail is still due
        std::uint64_t preparation = 0;  // the current preparation's number
    };
    [[nodiscard]] const Road& RoadState() const { return road_; }

private:
    mutable std::mutex sharedTextLock_;  // InstallPath, DownloadUrl
    Road road_;
    std::shared_ptr<PreparationJob> preparation_;
};

// The FileDescription of the file's version block; "" without one.
std::wstring GetFileDescription(const std::wstring& filePath);

// Non-zero when the folder can be used; exists := 1 when it exists already.
int CheckPathValid(const std::wstring& path, int* exists);

// The worker threads' bodies and helpers. The window pointers are only posted to.
void DownloadPrepThread(std::shared_ptr<PreparationJob> job, std::uint64_t number,
                        CDuiFrameWnd* window);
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

// installer, install path and progress file by value; the outcome is posted to window.
void StartInstallExeThread(std::wstring installer, std::wstring installPath,
                           std::wstring progressFile, CDuiFrameWnd* window);

void CarouselThread(CDuiFrameWnd* window);
std::string HttpGetString(const std::wstring& url);
std::string GetFileMD5(const std::wstring& filePath);

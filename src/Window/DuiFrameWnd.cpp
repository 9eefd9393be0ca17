// Start-up of the window: construction, the toolkit's window operations, the one-time
// environment (data folder, log, configuration, texts) and the controls' first texts.
#include "Window/DuiFrameWnd.h"

#include <cstring>
#include <vector>

#include "Window/WindowLog.h"
#include "common/StringConvert.h"
#include "common/SystemUtils.h"
#include "common/ZipExtract.h"
#include "norvane/BuildSettings.h"
#include "platform/os/Resource.h"
#include "platform/ui/MessageBoxLabels.h"
#include "platform/ui/Skin.h"

#include "common/GA.h"

namespace {

// Set by the first InitEnvironment of the process, never cleared.
bool EnvironmentReady = false;

}  // namespace

CDuiFrameWnd::CDuiFrameWnd() = default;

// The taskbar object is kept to the end of the process, as the signal it last sent stands.
CDuiFrameWnd::~CDuiFrameWnd() = default;

std::wstring CDuiFrameWnd::GetWindowClassName() const {
    return L"DUIMainFrame";
}

std::wstring CDuiFrameWnd::GetSkinFolder() {
    return L"";
}

std::wstring CDuiFrameWnd::GetSkinFile() {
    // The text direction is known only once the language is loaded. InitData makes the same call;
    // whichever comes first does the work.
    InitEnvironment();
    return LangManager.rightToLeft ? L"duilib_rtl.xml" : L"duilib.xml";
}

ui::ResourceType CDuiFrameWnd::GetResourceType() const {
    return ui::UILIB_ZIPRESOURCE;
}

std::uint32_t CDuiFrameWnd::GetResourceID() const {
    return kSkinResourceId;
}

const ui::NotifyMap* CDuiFrameWnd::GetMessageMap() const {
    // Built on the first call and shared by all windows of the class; it holds member pointers,
    // not a particular window. The toolkit's own map is passed in as its base.
    static const ui::NotifyMap map(
        ToolkitMessageMap(), {ui::NotifyMap::On(L"click", &CDuiFrameWnd::OnClick),
                              ui::NotifyMap::On(L"selectchanged", &CDuiFrameWnd::OnSelectChanged),
                              ui::NotifyMap::On(L"textchanged", &CDuiFrameWnd::OnTextChanged)});
    return &map;
}

std::wstring CDuiFrameWnd::GetWindowTitle() const {
    return LangManager.GetText(L"STR_MESSAGEBOX_TITLE");
}

unsigned CDuiFrameWnd::MessageBoxFlags(unsigned flags) const {
    if (LangManager.rightToLeft) {
        // The flags are added to the caller's, so the chosen buttons and icon stay as they are.
        flags |= ui::MB_RTLREADING | ui::MB_RIGHT | ui::MB_SETFOREGROUND;
    }
    return flags;
}

std::wstring CDuiFrameWnd::GetInstallPath() const {
    // Returns a copy made under the lock, so the caller can use the text after another thread has
    // replaced it. SetInstallPath and the DownloadUrl pair use the same lock, which is not
    // recursive: do not call one while holding it.
    std::lock_guard<std::mutex> lock(sharedTextLock_);
    return InstallPath;
}

void CDuiFrameWnd::SetInstallPath(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(sharedTextLock_);
    InstallPath = path;
}

std::wstring CDuiFrameWnd::GetDownloadUrl() const {
    std::lock_guard<std::mutex> lock(sharedTextLock_);
    return DownloadUrl;
}

void CDuiFrameWnd::SetDownloadUrl(const std::wstring& url) {
    std::lock_guard<std::mutex> lock(sharedTextLock_);
    DownloadUrl = url;
}

std::wstring CDuiFrameWnd::GetSavePath() const {
    // No separator is added; this relies on DataFolder ending with "/".
    return DataFolder + L"norvane-download.exe";
}

void CDuiFrameWnd::InitWindow() {
    SetIcon(kIconResourceId);
    // Comes before the taskbar and analytics steps: it resets Taskbar to null, and InitGA takes
    // its title from the loaded LangManager.
    InitData();
    InitTaskbarProgress();
    InitGA();
}

void CDuiFrameWnd::InitEnvironment() {
    if (EnvironmentReady) {
        return;
    }
    EnvironmentReady = true;
    DataFolder = GetDataFolder();
    InitLog(L"norvane_down.log", (DataFolder + L"Log").c_str());
    LoadResZipFile();
    LangManager.Init(DataFolder + L"language/");
    ui::SetMessageBoxLanguage(LangManager.GetLanguageFolder());
}

void CDuiFrameWnd::InitData() {
    static const char* const kFn = "CDuiFrameWnd::InitData";
    static const wchar_t* const kFnW = L"CDuiFrameWnd::InitData";
    // -1 is none of the WindowState values, so the window is in no state until UpdateWindowSate
    // below.
    CurrentState = -1;
    PathEdit = nullptr;
    TipLabel = nullptr;
    FoldCheck = nullptr;
    ProgressLabel = nullptr;
    ProgressBar = nullptr;
    Taskbar = nullptr;
    // Must precede InitControlTexts, which shows this path in the edit field.
    SetInstallPath(GetProgramFilesFolder());
    InitEnvironment();
    // Fills LangManager.domain before InitControlTexts asks LangManager for the download address.
    LoadDomainFile();
    InitControlTexts();
    // These lookups stay null if the skin lacks the control. PathEdit and FoldCheck were already
    // set by InitControlTexts, and all are in place before the first state is applied.
    ProgressLabel = FindControl<ui::Label>(L"label_progress");
    TipLabel = FindControl<ui::Label>(L"label_tip");
    ProgressBar = FindControl<ui::Progress>(L"progress_download");
    UpdateWindowSate(kWindow_Init);
    WND_LOGW(kFnW, L"Windows Version:%ls", GetOSProductName().c_str());
    WND_LOGW(kFnW, L"Windows Bit:%ls", Is64BitOS() ? L"x64" : L"x86");
    WND_LOGW(kFnW, L"downloader version:%ls", GetFileVersion(resource::ExecutablePath()).c_str());
    ProgressFile = DataFolder + L"temp.progress";
    // Both values replace the member defaults of 90 and 1500.
    DownloadRatio = LangManager.GetDownloadRatio();
    ReadFileTimeout = LangManager.GetReadFileTimeout();
    WND_LOGA(kFn, "DownloadRatio:%d  ==== ReadFileTimeout:%d", DownloadRatio, ReadFileTimeout);
}

void CDuiFrameWnd::LoadResZipFile() {
    WND_LOGA("CDuiFrameWnd::LoadResZipFile", "LoadResZipFile");
    auto bytes = ui::PaintManager::LoadResource("RCDATA", kConfigResourceId);
    // Without the resource nothing is unpacked, and the language folder stays as it was.
    if (!bytes) {
        return;
    }
    ExtractZipToFolder(bytes->data(), bytes->size(), DataFolder + L"language/");
}

void CDuiFrameWnd::LoadDomainFile() {
    static const char* const kFn = "CDuiFrameWnd::LoadDomainFile";
    WND_LOGA(kFn, "LoadDomainFile");
    char text[255] = {};
    if (auto bytes = ui::PaintManager::LoadResource("RCDATA", kDomainResourceId)) {
        // At most 254 of the 255 bytes are filled, so the zeroed buffer always ends in a
        // terminator; a 300-byte resource is cut to 254. A missing resource gives an empty domain.
        std::memcpy(text, bytes->data(), std::min<std::size_t>(bytes->size(), sizeof text - 1));
    }
    std::wstring domain = MbcsToWide(text);
    // Removes line breaks, such as one at the end of the resource, so that they do not end up
    // inside the domain. The log line below still shows the raw text.
    ReplaceAll(domain, L"\r\n", L"");
    LangManager.domain = domain;
    WND_LOGA(kFn, "Domain:%s", text);
}

void CDuiFrameWnd::InitControlTexts() {
    auto setText = [this](const wchar_t* name, const wchar_t* key) {
        if (ui::Control* c = FindControl(name)) {
            c->SetText(LangManager.GetText(key));
        }
    };
    setText(L"btn_install", L"STR_INSTALL");
    setText(L"btn_hide", L"STR_HIDE");
    setText(L"text_install", L"STR_INSTALLING");
    setText(L"btn_start", L"STR_START");
    setText(L"label_path", L"STR_INSTALL_PATH");
    if (ui::Control* tip = FindControl(L"control_tip")) {
        std::wstring image =
            DataFolder + L"language/" + LangManager.GetLanguageFolder() + L"/install_tips.png";
        if (IsFileExist(image)) {
            tip->SetBkImage(ui::ImageFileValue(image));
        }
    }
    if (auto* edit = FindControl<ui::Edit>(L"edit_path")) {
        PathEdit = edit;
        edit->SetText(GetInstallPath());
        edit->SetReadOnly(true);
    }
    setText(L"btn_browse", L"STR_BROWSE");
    setText(L"btn_lisence", L"STR_LISENCE");
    setText(L"label_install", L"STR_INSTALLING");
    // The skin has it unselected, so its "selectchanged" enables Install.
    if (auto* agree = FindControl<ui::CheckBox>(L"chk_agree")) {
        agree->SetCheck(true, true);
    }
    if (auto* fold = FindControl<ui::CheckBox>(L"chk_fold")) {
        FoldCheck = fold;
        fold->SetText(LangManager.GetText(L"STR_CUSTOMIZE_INSTALL"));
        fold->SetCheck(false, true);
    }
    SetDownloadUrl(LangManager.GetDownloadUrl());
}

void CDuiFrameWnd::InitGA() {
    CGA* ga = CGA::GetInstance();
    // https://<host>/mp/collect?measurement_id=...&api_secret=..., from the build's settings.
    ga->SetUrl(GetGACollectUrl());
    ga->SetCategory(LangManager.GetGATitle() + L" (Windows version)");
}

std::wstring GetFileDescription(const std::wstring& filePath) {
    auto block = resource::ReadVersionBlock(filePath);
    if (!block) {
        return L"";
    }
    auto it = block->strings.find(L"FileDescription");
    // A file without a version block and a block without this string give the same empty result,
    // so callers cannot tell the two apart.
    return it == block->strings.end() ? L"" : it->second;
}

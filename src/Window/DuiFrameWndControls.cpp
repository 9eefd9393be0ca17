// The window's reactions to its controls and to requests to close.
#include <cwchar>

#include "Window/DuiFrameWnd.h"
#include "common/SystemUtils.h"
#include "download/HttpDownload.h"

namespace {

// True while OnClose shows its question (user-interface thread only).
bool CloseQuestionOpen = false;

// Height of "bottomLayout" in the skin.
constexpr int kPathPanelHeight = 75;

std::wstring NameOf(const ui::NotifyMsg& msg) {
    return msg.sender ? msg.sender->GetName() : std::wstring();
}

}  // namespace

void CDuiFrameWnd::Notify(ui::NotifyMsg& msg) {
    // The path box is read-only: focusing it opens the folder picker, and the focus moves
    // on so that the next click opens it again.
    if (msg.type == L"setfocus" && NameOf(msg) == L"edit_path") {
        OnBrowseFolder();
        if (ui::Control* browse = FindControl(L"btn_browse")) {
            browse->SetFocus();
        }
    }
    WindowImplBase::Notify(msg);
}

void CDuiFrameWnd::OnClick(ui::NotifyMsg& msg) {
    std::wstring name = NameOf(msg);
    if (name == L"btn_install") {
        OnClickInstall();
    } else if (name == L"btn_browse") {
        OnBrowseFolder();
    } else if (name == L"btn_hide") {
        SendMessage(ui::WM_SYSCOMMAND, ui::SC_MINIMIZE, 0);
    } else if (name == L"btn_start") {
        OnClickStart();
    } else if (name == L"btn_lisence") {
        OpenUrl(GetHWND(), LangManager.GetLicenceUrl());
    } else if (msg.sender) {
        if (auto index = msg.sender->GetCustomAttribute(L"imageIndex")) {
            int n = static_cast<int>(std::wcstol(index->c_str(), nullptr, 10));
            if (n != BannerIndex) {
                KillTimer(kTimer_Banner);
                ShowBanner(n, FindControl(L"banner"));
                SetTimer(kTimer_Banner, 4000);
            }
        }
    }
    WindowImplBase::OnClick(msg);
}

void CDuiFrameWnd::OnSelectChanged(ui::NotifyMsg& msg) {
    std::wstring name = NameOf(msg);
    if (name == L"chk_fold") {
        OnFoldChanged();
    } else if (name == L"chk_agree") {
        OnAgreeChanged();
    }
}

void CDuiFrameWnd::OnTextChanged(ui::NotifyMsg& msg) {
    if (NameOf(msg) == L"edit_path") {
        ShowTip(L"");
    }
}

void CDuiFrameWnd::OnAgreeChanged() {
    auto* agree = FindControl<ui::CheckBox>(L"chk_agree");
    if (!agree) {
        return;
    }
    if (ui::Control* install = FindControl(L"btn_install")) {
        install->SetEnabled(agree->GetCheck());
    }
}

void CDuiFrameWnd::OnBrowseFolder() {
    std::optional<std::wstring> folder =
        ui::BrowseForFolder(GetHWND(), LangManager.GetText(L"STR_SELECT_FOLDER"));
    if (!folder) {
        return;
    }
    // A choice without a file-system path empties the box; Install's check deals with it.
    if (PathEdit) {
        PathEdit->SetText(*folder);
    }
    ShowTip(L"");
}

void CDuiFrameWnd::OnFoldChanged() {
    auto* fold = FindControl<ui::CheckBox>(L"chk_fold");
    ui::Control* panel = FindControl(L"bottomLayout");
    if (!fold || !panel) {
        return;
    }
    ui::Size size = GetClientSize();
    bool open = fold->GetCheck();
    panel->SetAttribute(L"visible", open ? L"true" : L"false");
    ResizeClient(size.cx, open ? size.cy + kPathPanelHeight : size.cy - kPathPanelHeight);
}

ui::LRESULT CDuiFrameWnd::OnClose(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                                  bool& handled) {
    if (wParam == kCloseWithoutConfirm) {
        DeleteDownloadFiles();
        return WindowImplBase::OnClose(msg, wParam, lParam, handled);
    }
    ui::Control* start = FindControl(L"btn_start");
    if (start && start->IsVisible()) {
        DeleteDownloadFiles();
        return WindowImplBase::OnClose(msg, wParam, lParam, handled);
    }
    auto* tabs = FindControl<ui::TabLayout>(L"switch");
    // A second request while the question is open is swallowed.
    if (!tabs || CloseQuestionOpen) {
        return 0;
    }
    CloseQuestionOpen = true;
    std::wstring text = LangManager.GetText(L"STR_CLOSE_TIP1");
    int page = tabs->GetCurSel();
    if (page == 1) {
        text = LangManager.GetText(L"STR_CLOSE_TIP2");
        StopHttpDownload();
        // Only a download that runs is paused; the preparation goes on and starts its own.
        if (road_.downloading) {
            road_.paused = true;
        }
    }
    int answer = ui::MessageBox(GetHWND(), text, GetWindowTitle(),
                                MessageBoxFlags(ui::MB_YESNO | ui::MB_ICONQUESTION));
    CloseQuestionOpen = false;
    if (answer == ui::IDYES) {
        DeleteDownloadFiles();
        return WindowImplBase::OnClose(msg, wParam, lParam, handled);
    }
    // No resumes only what the question stopped. A close without the question may have
    // come while the question was open, and a success may have moved the road on.
    if (road_.paused && CurrentState == kWindow_Downloading && ui::IsWindow(GetHWND())) {
        if (road_.downloading) {
            // The stopped run still winds down: resumed once it has ended.
            road_.resume = true;
        } else {
            road_.paused = false;
            StartDownloadThread(GetDownloadUrl(), GetSavePath());
        }
    } else {
        road_.paused = false;
    }
    return 0;
}

ui::LRESULT CDuiFrameWnd::OnDestroy(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                                    bool& handled) {
    // A close within the second after the finish still clears the taskbar and opens the
    // post-installation page.
    FinishTail();
    ui::PostQuitMessage(18);
    return WindowImplBase::OnDestroy(msg, wParam, lParam, handled);
}

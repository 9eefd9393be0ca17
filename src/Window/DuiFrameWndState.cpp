// The window's states, the progress display and the tip line under the path.
#include <cwchar>
#include <vector>

#include "Window/DuiFrameWnd.h"
#include "Window/WindowLog.h"

void CDuiFrameWnd::UpdateWindowSate(int state) {
    static const char* const kFn = "CDuiFrameWnd::UpdateWindowSate";
    // The exchange makes a state change happen once even when two threads ask at once.
    if (CurrentState.exchange(state) == state) {
        return;
    }
    auto* tabs = FindControl<ui::TabLayout>(L"switch");
    if (!tabs) {
        return;
    }
    switch (state) {
        case kWindow_Init:
            WND_LOGA(kFn, "UpdateWindowSate:kWindow_Init");
            tabs->SelectItem(0, true);
            if (ui::Control* start = FindControl(L"btn_start")) {
                start->SetVisible(false);
            }
            break;
        case kWindow_Downloading:
            WND_LOGA(kFn, "UpdateWindowSate:kWindow_Downloading");
            if (FoldCheck) {
                FoldCheck->SetCheck(false, true);
            }
            tabs->SelectItem(1, true);
            SetProgress(0);
            break;
        case kWindow_Installing:
            WND_LOGA(kFn, "UpdateWindowSate:kWindow_Installing");
            StartInstallExe();
            break;
        case kWindow_Finish:
            WND_LOGA(kFn, "UpdateWindowSate:kWindow_Finish");
            tabs->SelectItem(0, true);
            InstallExeFinish();
            break;
        default:
            break;
    }
}

void CDuiFrameWnd::SetProgress(int percent) {
    if (ProgressBar) {
        // A right-to-left skin draws the bar from the other side.
        ProgressBar->SetValue(LangManager.rightToLeft ? 100 - percent : percent);
    }
    if (ProgressLabel) {
        wchar_t text[32];
        std::swprintf(text, sizeof text / sizeof text[0], L"%d %%", percent);
        ProgressLabel->SetText(text);
    }
    if (Taskbar) {
        Taskbar->SetState(TBPF_NORMAL);
        Taskbar->SetValue(static_cast<std::uint64_t>(percent), 100);
    }
}

void CDuiFrameWnd::ShowTip(const std::wstring& text) {
    if (TipLabel) {
        TipLabel->SetText(text);
        TipLabel->SetVisible(!text.empty());
    }
    // Unfolds the path panel, so that the tip under the path can be seen.
    if (!text.empty() && FoldCheck) {
        FoldCheck->SetCheck(true, true);
    }
}

void CDuiFrameWnd::InitTaskbarProgress() {
    if (Taskbar) {
        return;
    }
    ui::HWND window = GetHWND();
    // Never freed: worker threads may still report progress while the process ends. The
    // list keeps every object reachable.
    static auto* kept = new std::vector<CTaskbarProgress*>();
    Taskbar = new CTaskbarProgress();
    kept->push_back(Taskbar);
    Taskbar->Attach(window);
    Taskbar->SetState(TBPF_NORMAL);
}

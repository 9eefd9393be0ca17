// Placeholders for the silent installation, which its own source file replaces: each
// does the least its callers need.
#include "Window/DuiFrameWnd.h"
#include "Window/WindowLog.h"

void CDuiFrameWnd::StartInstallExe() {
    WND_LOGA("CDuiFrameWnd::StartInstallExe", "StartInstallExe: no installer run in this build");
}

void CDuiFrameWnd::InstallExeFinish() {}

void CDuiFrameWnd::OnClickStart() {}

// Timer 12 reaches this until the installation's own source defines it.
void CDuiFrameWnd::ReadInstallProgress() {}

#include "Window/WinMain.h"

#include <optional>

#include "Window/DuiFrameWnd.h"
#include "Window/SingleInstance.h"
#include "Window/WindowLog.h"
#include "platform/os/Resource.h"
#include "platform/ui/Dispatcher.h"
#include "platform/ui/gtk/GtkHost.h"

namespace {

// The file name without its last extension: setup.exe gives setup, a.b.exe a.b.
std::wstring BaseNameOf(const std::wstring& path) {
    std::wstring name = path.substr(path.rfind(L'/') + 1);
    std::wstring::size_type dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// Runs on the mutex's own thread when a later instance asks: the window is found and
// brought to the front on the user-interface thread.
bool PresentWindow(const std::wstring& title) {
    bool found = false;
    ui::InvokeOnUi([&] {
        ui::HWND window = ui::FindWindow(title);
        if (window) {
            ui::ShowWindow(window, ui::SW_RESTORE);
            ui::SetForegroundWindow(window);
            found = true;
        }
    });
    return found;
}

}  // namespace

int WinMain() {
    // Exceptions stopped at the toolkit's boundary go to the log.
    ui::dispatch::SetExceptionReporter([](const std::string& text) {
        LogPrintfA("WinMain", "DuiFrameWnd", __LINE__, 1, "%s", text.c_str());
    });
    // The host is made once the language is known, and outlives the window.
    std::optional<ui::gtk::GtkHost> host;
    // Kept to the end of the process: a worker still running when the window closes may
    // still post to it, and the process ends without destroying it.
    static CDuiFrameWnd* kept = new CDuiFrameWnd();
    CDuiFrameWnd& frame = *kept;
    // Before the single-instance check: the window title it needs is a text.
    frame.InitEnvironment();
    std::wstring exePath = resource::ExecutablePath();
    std::wstring name = GetFileDescription(exePath);
    if (name.empty()) {
        name = BaseNameOf(exePath);
    }
    // Held until the process ends.
    static CInstanceMutex* mutex = nullptr;
    mutex = new CInstanceMutex(name);
    int result = 0;
    if (mutex->IsValid() && !mutex->AlreadyExists()) {
        host.emplace(frame.LangManager.rightToLeft);
        if (!host->Ready()) {
            LogPrintfA("WinMain", "DuiFrameWnd", __LINE__, 1, "no display");
            return 1;
        }
        mutex->Serve(PresentWindow);
        ui::PaintManager::SetInstance(nullptr);
        ui::PaintManager::SetResourcePath(exePath.substr(0, exePath.rfind(L'/') + 1));
        if (!frame.Create(nullptr, frame.GetWindowTitle(), 0x96C80000, 0)) {
            return 1;
        }
        frame.CenterWindow();
        frame.ShowModal();
        result = 0;
    } else {
        PresentInstanceWindow(name, frame.GetWindowTitle());
        result = -1;
    }
    return result;
}

// The taskbar button's progress: the launcher-entry signal on the session bus, which
// docks and task bars of the Linux desktop read. Without a session bus every call does
// nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/ui/Window.h"

// Progress flags, with the values the window passes.
enum TaskbarProgressState : int {
    TBPF_NOPROGRESS = 0,
    TBPF_INDETERMINATE = 1,
    TBPF_NORMAL = 2,
    TBPF_ERROR = 4,
    TBPF_PAUSED = 8,
};

struct _GDBusConnection;

class CTaskbarProgress {
public:
    CTaskbarProgress();
    ~CTaskbarProgress();
    CTaskbarProgress(const CTaskbarProgress&) = delete;
    CTaskbarProgress& operator=(const CTaskbarProgress&) = delete;

    void Attach(ui::HWND window);
    void SetState(int flags);
    void SetValue(std::uint64_t completed, std::uint64_t total);

    // True when a session bus was reached.
    [[nodiscard]] bool HasTaskbar() const;
    // The launcher entry the signal names ("application://<name>.desktop").
    [[nodiscard]] std::string AppUri() const;

private:
    bool ConnectBus();
    void Emit();

    mutable std::mutex lock_;
    _GDBusConnection* bus_ = nullptr;  // the taskbar list; null without a session bus
    ui::HWND window_ = nullptr;
    int state_ = TBPF_NOPROGRESS;
    double progress_ = 0.0;
};

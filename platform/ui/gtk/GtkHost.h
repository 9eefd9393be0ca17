// The GTK 3 host: undecorated windows painted from the core, dragged by the skin's
// caption, GTK's message dialogs and folder chooser.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Host.h"

namespace ui::gtk {

class GtkHost : public IHost {
public:
    // Calls gtk_init (once per process) and becomes the process's host. With
    // rightToLeft the default widget direction is right to left (dialogs included).
    // Check Ready(): false when no display could be opened.
    explicit GtkHost(bool rightToLeft = false);
    ~GtkHost() override;
    [[nodiscard]] bool Ready() const { return ready_; }
    // The default widget direction (windows and dialogs made afterwards).
    void SetRightToLeft(bool rightToLeft);

    std::unique_ptr<INativeWindow> CreateNativeWindow(IWindowSink& sink,
                                                      const WindowParams& params) override;
    void Wake() override;
    void RunLoop(const std::function<bool()>& stop) override;
    int MessageBox(const MessageBoxRequest& request) override;
    std::optional<std::wstring> BrowseForFolder(INativeWindow* owner,
                                                std::wstring_view title) override;
    std::uintptr_t StartTimer(unsigned elapseMs, std::function<void()> fire) override;
    void StopTimer(std::uintptr_t handle) override;

private:
    bool ready_ = false;
    struct TimerRec;
    std::map<std::uintptr_t, std::unique_ptr<TimerRec>> timers_;
    std::uintptr_t nextTimer_ = 1;
};

}  // namespace ui::gtk

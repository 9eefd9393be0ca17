// A window over the sample skin that records what reaches it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Utf8.h"
#include "platform/ui/Window.h"

namespace uitest {

inline std::filesystem::path SampleSkinFolder() {
    return NORVANE_UI_SAMPLE_SKIN;
}

// Tests read the public records directly and steer the window through allowClose, onClose and
// onTimer. The base class still does its own work wherever an override passes the call on.
class SampleWindow : public ui::WindowImplBase {
public:
    explicit SampleWindow(std::wstring skinFile = L"main.xml") : skinFile_(std::move(skinFile)) {}

    std::wstring GetWindowClassName() const override { return L"SampleWindow"; }
    std::wstring GetSkinFile() override { return skinFile_; }
    ui::ResourceType GetResourceType() const override { return resourceType_; }
    // With UILIB_ZIPRESOURCE this is the id the resource loader is asked for, along with the type
    // "ZIPRES".
    std::uint32_t GetResourceID() const override { return 104; }

    // Stays false unless the button can already be found here, so it shows that the skin's
    // controls exist by the time InitWindow runs.
    void InitWindow() override { initSeen = FindControl(L"btn_install") != nullptr; }

    void Notify(ui::NotifyMsg& msg) override {
        // Logged as "type:name", with "-" for a message without a sender, and before the base
        // class sees it. The thread ids grow in step, so the same index in both vectors is the
        // same message.
        events.push_back(utf8::Encode(msg.type) + ":" +
                         (msg.sender ? utf8::Encode(msg.sender->GetName()) : std::string("-")));
        notifyThreads.push_back(std::this_thread::get_id());
        WindowImplBase::Notify(msg);
    }

    const ui::NotifyMap* GetMessageMap() const override {
        // Built on the first call and shared by all instances, so the returned pointer stays
        // valid. It extends the toolkit's own map.
        static const ui::NotifyMap map(
            ToolkitMessageMap(),
            {ui::NotifyMap::On(L"click", &SampleWindow::OnClick),
             ui::NotifyMap::On(L"selectchanged", &SampleWindow::OnSelectChanged),
             ui::NotifyMap::On(L"textchanged", &SampleWindow::OnTextChanged)});
        return &map;
    }

    void OnClick(ui::NotifyMsg& msg) override {
        handled.push_back("OnClick:" + utf8::Encode(msg.sender->GetName()));
        WindowImplBase::OnClick(msg);
    }
    void OnSelectChanged(ui::NotifyMsg& msg) {
        handled.push_back("OnSelectChanged:" + utf8::Encode(msg.sender->GetName()));
    }
    void OnTextChanged(ui::NotifyMsg& msg) {
        handled.push_back("OnTextChanged:" + utf8::Encode(msg.sender->GetName()));
    }

    ui::LRESULT OnClose(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                        bool& isHandled) override {
        closeRequests.push_back(wParam);
        // The callback runs before the decision, so it can set allowClose and let this very
        // request through. A wParam of 1000 passes regardless; otherwise the base class is not
        // called and 0 is returned.
        if (onClose) {
            onClose(wParam);
        }
        if (allowClose || wParam == 1000) {
            return WindowImplBase::OnClose(msg, wParam, lParam, isHandled);
        }
        return 0;
    }

    ui::LRESULT OnDestroy(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                          bool& isHandled) override {
        destroyed = true;
        ui::PostQuitMessage(18);
        return WindowImplBase::OnDestroy(msg, wParam, lParam, isHandled);
    }

    ui::LRESULT HandleCustomMessage(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                                    bool& isHandled) override {
        if (msg == ui::WM_TIMER) {
            timerTicks.push_back(wParam);
            if (onTimer) {
                onTimer(wParam);
            }
            return 0;
        }
        if (msg >= ui::WM_USER) {
            userMessages.push_back({wParam, lParam});
            // The reply depends on what was sent, 21 giving 42, so a sender can tell that its
            // message was answered here.
            return static_cast<ui::LRESULT>(wParam * 2);
        }
        return WindowImplBase::HandleCustomMessage(msg, wParam, lParam, isHandled);
    }

    void OnSkinLoadFailed(const std::string& reason) override { skinError = reason; }

    // Set this before Create(), which picks the source of the skin by it.
    ui::ResourceType resourceType_ = ui::UILIB_FILE;
    std::wstring skinFile_;
    bool initSeen = false;
    bool allowClose = false;
    bool destroyed = false;
    std::string skinError;
    std::vector<std::string> events;
    std::vector<std::string> handled;
    std::vector<std::thread::id> notifyThreads;
    std::vector<ui::WPARAM> closeRequests;
    std::vector<ui::WPARAM> timerTicks;
    std::vector<std::pair<ui::WPARAM, ui::LPARAM>> userMessages;
    std::function<void(ui::WPARAM)> onClose;
    std::function<void(ui::WPARAM)> onTimer;
};

}  // namespace uitest

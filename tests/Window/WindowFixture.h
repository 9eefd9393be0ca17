// A downloader window on the headless host, started from the resources embedded in the
// test executable, in a data folder of its own. One window per test process: the
// window's environment is made once per process, as in the downloader.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "Window/DuiFrameWnd.h"
#include "common/SystemUtils.h"
#include "platform/os/Utf8.h"
#include "platform/ui/headless/HeadlessHost.h"

namespace windowtest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// UTF-16LE with a byte-order mark, as the configuration's text files are stored.
inline std::string Utf16Le(const std::wstring& text) {
    std::string out = "\xFF\xFE";
    for (wchar_t c : text) {
        auto v = static_cast<std::uint32_t>(c);
        if (v >= 0x10000) {
            v -= 0x10000;
            std::uint16_t hi = 0xD800 + (v >> 10), lo = 0xDC00 + (v & 0x3FF);
            out += static_cast<char>(hi & 0xFF);
            out += static_cast<char>(hi >> 8);
            out += static_cast<char>(lo & 0xFF);
            out += static_cast<char>(lo >> 8);
        } else {
            out += static_cast<char>(v & 0xFF);
            out += static_cast<char>(v >> 8);
        }
    }
    return out;
}

class WindowTest : public ::testing::Test {
protected:
    // language: the LANGUAGE value that picks the window's language.
    void StartWindow(const char* language = "en_US") {
        static int windows = 0;
        if (++windows > 1) {
            GTEST_SKIP() << "one window per process: run the tests one by one (ctest does)";
        }
        root = fs::path(::testing::TempDir()) /
               ("window-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "pf");
        setenv("NORVANE_PROGRAM_FILES", (root / "pf").c_str(), 1);
        setenv("LANGUAGE", language, 1);
        host = std::make_unique<ui::headless::HeadlessHost>();
        // Worker threads may outlive a test's checks; the window stays for the process.
        static CDuiFrameWnd* kept = nullptr;
        kept = new CDuiFrameWnd();
        window = kept;
        window->InitEnvironment();
        ASSERT_TRUE(window->Create(nullptr, window->GetWindowTitle(), 0x96C80000, 0));
        window->CenterWindow();
        window->ShowWindow(ui::SW_SHOWNORMAL);
        host->Pump();
    }

    fs::path DataFolder() const { return pathconv::ToNative(window->DataFolder); }
    std::string Log() const { return ReadFile(DataFolder() / "Log" / "norvane_down.log"); }

    int Page() const {
        auto* tabs = window->FindControl<ui::TabLayout>(L"switch");
        return tabs ? tabs->GetCurSel() : -2;
    }
    bool Visible(const wchar_t* name) const {
        ui::Control* c = window->FindControl(name);
        return c && c->IsVisible();
    }
    bool Enabled(const wchar_t* name) const {
        ui::Control* c = window->FindControl(name);
        return c && c->IsEnabled();
    }
    std::wstring Text(const wchar_t* name) const {
        ui::Control* c = window->FindControl(name);
        return c ? c->GetText() : L"<missing>";
    }
    bool Selected(const wchar_t* name) const {
        auto* c = window->FindControl<ui::Option>(name);
        return c && c->IsSelected();
    }

    // Every render of the tests lands in one folder of the build, for a look by eye.
    static fs::path RenderFolder() {
        const char* bin = std::getenv("NORVANE_BIN_DIR");
        fs::path dir = bin ? fs::path(bin).parent_path() / "tests" / "window-renders"
                           : fs::path(::testing::TempDir()) / "window-renders";
        fs::create_directories(dir);
        return dir;
    }

    fs::path root;
    std::unique_ptr<ui::headless::HeadlessHost> host;
    CDuiFrameWnd* window = nullptr;
};

}  // namespace windowtest

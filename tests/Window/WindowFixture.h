// A downloader window on the headless host, started from the resources embedded in the
// test executable, in a data folder of its own. One window per test process: the
// window's environment is made once per process, as in the downloader.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "Window/DuiFrameWnd.h"
#include "common/GA.h"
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

// A loopback port on which nothing listens (bound, then released).
inline unsigned UnusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    unsigned port = 9;  // discard, should the socket calls fail
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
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
        fs::create_directories(root / programFiles);
        setenv("NORVANE_PROGRAM_FILES", (root / programFiles).c_str(), 1);
        setenv("LANGUAGE", language, 1);
        // The analytics client's id is stored here, not in the user's store.
        setenv("NORVANE_REGISTRY_DIR", (root / "registry").c_str(), 1);
        host = std::make_unique<ui::headless::HeadlessHost>();
        // Worker threads may outlive a test's checks; the window stays for the process.
        static CDuiFrameWnd* kept = nullptr;
        kept = new CDuiFrameWnd();
        window = kept;
        window->InitEnvironment();
        ASSERT_TRUE(window->Create(nullptr, window->GetWindowTitle(), 0x96C80000, 0));
        // Events go to a loopback port where nothing listens, unless a test collects them.
        CGA::GetInstance()->SetUrl(MakeGACollectUrl(
            L"127.0.0.1:" + std::to_wstring(UnusedLoopbackPort()), L"G-TEST", L"secret"));
        window->CenterWindow();
        window->ShowWindow(ui::SW_SHOWNORMAL);
        host->Pump();
    }

    // Analytics events are sent on detached threads, which log; the test ends once each
    // has logged its answer, before the process's exit frees what logging uses.
    void TearDown() override {
        if (!window) {
            return;
        }
        auto count = [](const std::string& text, const std::string& what) {
            std::size_t n = 0;
            for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
                ++n;
            }
            return n;
        };
        auto settled = [&] {
            std::string log = Log();
            return count(log, "request ret Code") >=
                   count(log, "send ga end") + count(log, "HttpDownloadEnd\xA3\xBASuccess");
        };
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!settled() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(settled()) << "an analytics event did not end";
    }

    // The download's success has taken the window into the installation.
    bool InstallationEntered() const {
        return Log().find("UpdateWindowSate:kWindow_Installing") != std::string::npos;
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
    // The Program Files folder's name under root; a test may set it before StartWindow.
    std::string programFiles = "pf";
    std::unique_ptr<ui::headless::HeadlessHost> host;
    CDuiFrameWnd* window = nullptr;
};

}  // namespace windowtest

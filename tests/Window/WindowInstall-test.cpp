// The silent installation and the finish on the headless host: a signed test installer is
// checked, run with the downloader's switches and followed through its progress file to
// the finish page and Start; installers that fail the check never run.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "ProcessHelpers.h"
#include "Window/DuiFrameWnd.h"
#include "WindowFixture.h"
#include "common/ProcessUtils.h"
#include "download/HttpDownload.h"
#include "platform/os/Process.h"
#include "platform/os/Resource.h"
#include "platform/trust/Sign.h"
#include "support/TestPki.h"
#include "support/TestZip.h"

namespace windowtest {
namespace {

using namespace std::chrono_literals;

std::string Native(const std::wstring& path) {
    return pathconv::ToNative(path);
}

// The argument vector that the test installer recorded, argv[0] included.
std::vector<std::string> RecordedArgv(const fs::path& record) {
    std::vector<std::string> args;
    const std::string bytes = ReadFile(record);
    for (std::size_t start = 0, nul; (nul = bytes.find('\0', start)) != std::string::npos;
         start = nul + 1) {
        args.push_back(bytes.substr(start, nul - start));
    }
    return args;
}

// The running installer that this test process started (other processes of the machine
// may carry the same name), other than `except`; 0 when none runs.
int OurInstaller(int except = 0) {
    for (const auto& p : process::List().value_or(std::vector<process::ProcessEntry>{})) {
        if (p.exeFile != L"norvane-download.tmp" || p.id == except) {
            continue;
        }
        // The parent's id follows the state, after the command's closing parenthesis.
        const std::string stat = ReadFile("/proc/" + std::to_string(p.id) + "/stat");
        const auto close = stat.rfind(')');
        int parent = 0;
        char state = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == ::getpid()) {
            return p.id;
        }
    }
    return 0;
}

// The shipped configuration with the product started as the desktop user.
void UseDesktopUserConfig() {
    const fs::path config = fs::path(NORVANE_WINDOW_SOURCE_DIR) / "resources" / "config";
    const std::string product = ReadFile(config / "productInfo.ini");
    std::wstring text;
    for (std::size_t i = 2; i + 1 < product.size(); i += 2) {
        text += static_cast<wchar_t>(static_cast<unsigned char>(product[i]) |
                                     static_cast<unsigned char>(product[i + 1]) << 8);
    }
    const std::wstring from = L"STR_RUN_AS_ADMIN=1", to = L"STR_RUN_AS_ADMIN=0";
    const auto at = text.find(from);
    ASSERT_NE(at, std::wstring::npos);
    text.replace(at, from.size(), to);
    auto zip = testsupport::MakeZip({
        {"English/", ""},
        {"English/text.ini", ReadFile(config / "English" / "text.ini")},
        {"English/UrlInfo.ini", ReadFile(config / "English" / "UrlInfo.ini")},
        {"language.ini", "[Language]\r\n1033=English\r\n"},
        {"productInfo.ini", Utf16Le(text)},
    });
    ui::PaintManager::SetResourceLoader(
        [zip = std::move(zip)](std::string_view type,
                               std::uint32_t id) -> std::optional<std::vector<std::uint8_t>> {
            if (type == "RCDATA" && id == kConfigResourceId) {
                return zip;
            }
            return resource::LoadOwn(type, id);
        });
}

class InstallTest : public WindowTest {
protected:
    void TearDown() override {
        if (runningProduct_ > 0) {
            process::Kill(runningProduct_);
            process::Wait(runningProduct_);
        }
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    // The settings of the road: trusted roots, a browser stand-in, the test installer's
    // options and an installation path of this test.
    void Prepare() {
        const auto& pki = testsupport::Pki();
        shared_ = root / "shared";
        fs::create_directories(shared_);
        fs::permissions(shared_, fs::perms::all);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "tmp");
        const fs::path stub = root / "bin" / "xdg-open";
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << Opened().string()
                            << "\"\n";
        fs::permissions(stub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        const char* path = std::getenv("PATH");
        setenv("PATH", ((root / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
               1);
        setenv("NORVANE_TRUST_BUNDLE", pki.ca.cert.c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        setenv("NORVANE_TEST_INSTALLER_EXE",
               Native(window->LangManager.GetExeRelativePath()).c_str(), 1);
        setenv("NORVANE_TEST_INSTALLER_ARGV", ArgvRecord().c_str(), 1);
        setenv("NORVANE_TEST_INSTALLER_STEP_MS", "20", 1);
        setenv("NORVANE_TEST_PRODUCT_RECORD", ProductRecord().c_str(), 1);
        unsetenv("SUDO_UID");
        unsetenv("PKEXEC_UID");
        window->SetInstallPath(pathconv::FromNative((root / "apps").string() + "/"));
    }

    fs::path Installer() const { return Native(window->GetSavePath()); }
    fs::path Progress() const { return Native(window->ProgressFile); }
    fs::path InstallFolder() const {
        return Native(window->GetInstallPath() + window->LangManager.GetInstallSubDir());
    }
    fs::path Product() const {
        return Native(window->GetInstallPath() + window->LangManager.GetExeRelativePath());
    }
    fs::path ArgvRecord() const { return root / "argv"; }
    fs::path Opened() const { return shared_ / "opened"; }
    fs::path ProductRecord() const { return shared_ / "product-ran"; }
    static fs::path TestInstaller() {
        return fs::path(std::getenv("NORVANE_BIN_DIR")) / "norvane-test-installer";
    }

    // Puts a signed test installer where the download leaves it.
    void PlaceSignedInstaller(const testsupport::CertAndKey& signer) {
        std::string error;
        ASSERT_TRUE(trust::SignFile(TestInstaller().string(), Installer().string(),
                                    {signer.key, signer.cert, ""}, &error))
            << error;
    }

    // The download thread's end: the driver's success event from a thread of its own, as
    // the driver sends it; the window's thread takes it from there.
    void DownloadSucceeds() {
        downloadReturned_ = false;
        worker_ = std::thread([this] {
            DownloadProgressCallback(kDownloadEvent_End, kDownloadResult_Success, 1, window);
            downloadReturned_ = true;
        });
    }
    // Once the event has been posted, the window's thread handles it: the success and
    // what it starts (the running-product question, the install thread).
    void JoinDownload() {
        ASSERT_TRUE(host->PumpUntil([this] { return downloadReturned_.load(); }, 60s));
        worker_.join();
        host->Pump();
    }

    // Waits, pumping, until the installation's end has shown the finish page and, a
    // second later on the window's clock, the post-installation page has opened.
    bool WaitForFinish() {
        if (!host->PumpUntil([this] { return window->CurrentState == kWindow_Finish; }, 60s)) {
            return false;
        }
        host->AdvanceClock(1000ms);
        return host->PumpUntil([this] { return !ReadFile(Opened()).empty(); }, 60s);
    }

    // A running copy of the product, under the product's executable name.
    void StartRunningProduct() {
        const fs::path dir = root / "running";
        fs::create_directories(dir);
        const fs::path exe = dir / Native(window->LangManager.GetExeName());
        fs::copy_file(TestInstaller(), exe);
        setenv("NORVANE_TEST_PRODUCT_RUN_MS", "600000", 1);
        auto pid = process::Spawn(exe.wstring(), {});
        unsetenv("NORVANE_TEST_PRODUCT_RUN_MS");
        ASSERT_TRUE(pid);
        runningProduct_ = *pid;
        std::uint32_t found = 0;
        ASSERT_TRUE(host->PumpUntil([&] {
            return FindProcessByName(window->LangManager.GetExeName(), found) &&
                   found == static_cast<std::uint32_t>(runningProduct_);
        }));
    }

    fs::path shared_;
    std::thread worker_;
    std::atomic<bool> downloadReturned_{false};
    int runningProduct_ = 0;
};

TEST_F(InstallTest, SignedInstallerRunsAndTheFinishPageStartsTheProduct) {
    StartWindow("en_US");
    Prepare();
    PlaceSignedInstaller(testsupport::Pki().codeSigning);
    // A progress value of an earlier installation is gone before the installer runs.
    std::ofstream(Progress()) << "100";
    const fs::path gate = root / "gate";
    setenv("NORVANE_TEST_INSTALLER_GATE", gate.c_str(), 1);
    window->UpdateWindowSate(kWindow_Downloading);
    DownloadSucceeds();
    JoinDownload();

    // Held half-way: the installer runs under its own name with exactly our switches.
    ASSERT_TRUE(host->PumpUntil([&] { return ReadFile(Progress()) == "57"; }, 60s));
    EXPECT_EQ(window->CurrentState, kWindow_Installing);
    EXPECT_EQ(Page(), 1);
    const std::vector<std::string> expectedArgv = {
        Installer().string(),
        "/verysilent",
        "/norvane_down",
        "/wait_run",
        "/path=" + (root / "apps").string() + "/",
        "/progress=" + Progress().string(),
    };
    EXPECT_EQ(RecordedArgv(ArgvRecord()), expectedArgv);
    // Ours runs under that name (other tests of the machine may run theirs).
    EXPECT_NE(OurInstaller(), 0);
    // The file "domain" is there before the installer runs: the bytes, nothing more.
    EXPECT_EQ(ReadFile(InstallFolder() / "domain"), "com_english");
    // The bar stands at 90 once the download is done; the progress poll fills the rest.
    EXPECT_EQ(Text(L"label_progress"), L"90 %");
    window->ReadInstallProgress();
    EXPECT_EQ(Text(L"label_progress"), L"95 %");

    std::ofstream(gate).put('\n');
    ASSERT_TRUE(WaitForFinish());
    EXPECT_EQ(Page(), 0);
    EXPECT_TRUE(Visible(L"btn_start"));
    EXPECT_FALSE(Visible(L"btn_install"));
    EXPECT_FALSE(Visible(L"lineLayout"));
    EXPECT_FALSE(Visible(L"customLayout"));
    EXPECT_FALSE(Visible(L"control_tip"));
    EXPECT_FALSE(fs::exists(Installer()));
    EXPECT_FALSE(fs::exists(Progress()));
    EXPECT_EQ(ReadFile(InstallFolder() / "domain"), "com_english");
    EXPECT_TRUE(fs::exists(Product()));
    EXPECT_EQ(ReadFile(Opened()), Native(window->LangManager.GetInstalledUrl()) + "\n");
    EXPECT_NE(ReadFile(Opened()).find("&custom=com_english"), std::string::npos);
    const std::string log = Log();
    EXPECT_NE(log.find("StartInstallExe\xA3\xBASilentInstallation"), std::string::npos);
    EXPECT_NE(log.find("InstallExeFinish"), std::string::npos);
    EXPECT_EQ(log.find("StartInstallExe\xA3\xBA"
                       "FindProcess"),
              std::string::npos);

    // Start: the product runs from this process (its rights), and the window closes.
    ASSERT_TRUE(host->Click(*window, L"btn_start"));
    ASSERT_TRUE(host->PumpUntil(
        [&] { return !ReadFile(ProductRecord()).empty() && !ui::IsWindow(window->GetHWND()); },
        60s));
    EXPECT_EQ(ReadFile(ProductRecord()),
              "uid=" + std::to_string(getuid()) + "\nexe=" + Product().string() + "\n");
    EXPECT_TRUE(host->MessageBoxes().empty());
}

// Start clicked the moment it shows: the window closes at once, the second after the
// finish still clears the taskbar and opens the post-installation page, once, and no
// worker uses the window object afterwards (it is destroyed here).
TEST_F(InstallTest, StartClickedTheMomentItShows) {
    StartWindow("en_US");
    Prepare();
    PlaceSignedInstaller(testsupport::Pki().codeSigning);
    window->UpdateWindowSate(kWindow_Downloading);
    DownloadSucceeds();
    JoinDownload();
    ASSERT_TRUE(host->PumpUntil([&] { return Visible(L"btn_start"); }, 60s));
    ASSERT_TRUE(host->Click(*window, L"btn_start"));
    host->Pump();
    ASSERT_FALSE(ui::IsWindow(window->GetHWND()));
    EXPECT_TRUE(host->ActiveTimers().empty());
    const std::string url = Native(window->LangManager.GetInstalledUrl());
    const fs::path data = DataFolder();
    delete window;
    window = nullptr;
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(Opened()).empty(); }, 30s));
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(ProductRecord()).empty(); }, 30s));
    EXPECT_EQ(ReadFile(Opened()), url + "\n");
    const std::string log = ReadFile(data / "Log" / "norvane_down.log");
    EXPECT_NE(log.find("StartInstallExe\xA3\xBASilentInstallation"), std::string::npos);
}

// An installer that exits non-zero, or dies by a signal, installed nothing: no finish, no
// "Installed_Succeed"; the user gets the failed-download choices, as for one that cannot
// start.
TEST_F(InstallTest, InstallerThatFailsIsNoInstallation) {
    StartWindow("en_US");
    Prepare();
    struct Case {
        const char* what;
        const char* exitCode;  // NORVANE_TEST_INSTALLER_EXIT, or null to hang until killed
        int status;
    } const cases[] = {
        {"exit 1", "1", 1},
        {"SIGSEGV", nullptr, 128 + SIGSEGV},
    };
    std::size_t boxes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Opened());
        if (c.exitCode) {
            setenv("NORVANE_TEST_INSTALLER_EXIT", c.exitCode, 1);
            unsetenv("NORVANE_TEST_INSTALLER_HANG");
        } else {
            unsetenv("NORVANE_TEST_INSTALLER_EXIT");
            setenv("NORVANE_TEST_INSTALLER_HANG", "1", 1);
            // A sanitizer in the test installer would take the signal for a report of its
            // own and end otherwise.
            for (const char* var : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
                const char* now = std::getenv(var);
                setenv(var, (std::string(now ? now : "") + ":handle_segv=0").c_str(), 1);
            }
        }
        PlaceSignedInstaller(testsupport::Pki().codeSigning);
        host->PushMessageBoxAnswer(ui::IDIGNORE);
        window->UpdateWindowSate(kWindow_Downloading);
        DownloadSucceeds();
        JoinDownload();
        if (!c.exitCode) {
            int pid = 0;
            ASSERT_TRUE(host->PumpUntil(
                [&] { return ReadFile(Progress()) == "10" && (pid = OurInstaller()) != 0; }, 60s));
            ASSERT_EQ(::kill(pid, SIGSEGV), 0);
        }
        ASSERT_TRUE(host->PumpUntil(
            [&] { return window->CurrentState == kWindow_Init && Page() == 0; }, 60s));
        const auto shown = host->MessageBoxes();
        ASSERT_EQ(shown.size(), ++boxes);
        EXPECT_EQ(shown.back().flags, 0x32u);
        EXPECT_FALSE(Visible(L"btn_start"));
        EXPECT_FALSE(fs::exists(Installer()));
        // The browser stand-in writes once it has been started.
        EXPECT_TRUE(WaitFor([&] { return !ReadFile(Opened()).empty(); }, 30s));
        EXPECT_EQ(ReadFile(Opened()), Native(window->GetDownloadUrl()) + "\n");
        EXPECT_NE(Log().find("installer failed, status " + std::to_string(c.status)),
                  std::string::npos);
    }
    unsetenv("NORVANE_TEST_INSTALLER_EXIT");
    unsetenv("NORVANE_TEST_INSTALLER_HANG");
    EXPECT_EQ(Log().find("StartInstallExe\xA3\xBASilentInstallation"), std::string::npos);
    EXPECT_EQ(Log().find("InstallExeFinish"), std::string::npos);
}

// Yes during the installation stops the installer this window started, with what it
// started itself, and nothing else: a process of the same name that is not ours runs on.
TEST_F(InstallTest, YesDuringTheInstallationStopsOnlyOurInstaller) {
    StartWindow("en_US");
    Prepare();
    const fs::path decoyDir = root / "decoy";
    fs::create_directories(decoyDir);
    const fs::path decoy = decoyDir / "norvane-download.tmp";
    fs::copy_file(TestInstaller(), decoy);
    setenv("NORVANE_TEST_PRODUCT_RUN_MS", "600000", 1);
    auto decoyPid = process::Spawn(decoy.wstring(), {});
    unsetenv("NORVANE_TEST_PRODUCT_RUN_MS");
    ASSERT_TRUE(decoyPid);
    runningProduct_ = *decoyPid;  // stopped by the fixture

    setenv("NORVANE_TEST_INSTALLER_HANG", "1", 1);
    PlaceSignedInstaller(testsupport::Pki().codeSigning);
    window->UpdateWindowSate(kWindow_Downloading);
    DownloadSucceeds();
    JoinDownload();
    unsetenv("NORVANE_TEST_INSTALLER_HANG");
    int installer = 0;
    ASSERT_TRUE(host->PumpUntil(
        [&] { return ReadFile(Progress()) == "10" && (installer = OurInstaller(*decoyPid)) != 0; },
        60s));
    host->PushMessageBoxAnswer(ui::IDYES);
    host->ClickAt(*window, {624, 22});
    host->Pump();
    ASSERT_FALSE(ui::IsWindow(window->GetHWND()));
    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    EXPECT_EQ(host->MessageBoxes()[0].text, window->LangManager.GetText(L"STR_CLOSE_TIP2"));
    // Ours is gone (collected by the install thread), the other one runs on.
    EXPECT_TRUE(WaitFor([&] { return ::kill(installer, 0) != 0; }, 30s));
    EXPECT_EQ(waitpid(*decoyPid, nullptr, WNOHANG), 0);
    EXPECT_NE(Log().find("KillSilentInstallProcess"), std::string::npos);
    EXPECT_FALSE(fs::exists(Installer()));
}

TEST_F(InstallTest, StartRunsTheProductAsTheDesktopUserWhenNotAdmin) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody == nullptr) {
        GTEST_SKIP() << "no user to drop to";
    }
    UseDesktopUserConfig();
    StartWindow("en_US");
    ASSERT_FALSE(window->LangManager.IsRunAsAdmin());
    Prepare();
    PlaceSignedInstaller(testsupport::Pki().codeSigning);
    window->UpdateWindowSate(kWindow_Downloading);
    DownloadSucceeds();
    JoinDownload();
    ASSERT_TRUE(WaitForFinish());
    ASSERT_TRUE(fs::exists(Product()));

    // An elevated downloader drops to the user who elevated it.
    const uid_t expected = geteuid() == 0 ? nobody->pw_uid : getuid();
    // The post-installation page is opened from a worker a second after the finish; the
    // environment may change only once that start has read it.
    ASSERT_TRUE(host->PumpUntil([&] { return !ReadFile(Opened()).empty(); }, 60s));
    if (geteuid() == 0) {
        setenv("SUDO_UID", std::to_string(nobody->pw_uid).c_str(), 1);
    }
    ASSERT_TRUE(host->Click(*window, L"btn_start"));
    ASSERT_TRUE(host->PumpUntil(
        [&] { return !ReadFile(ProductRecord()).empty() && !ui::IsWindow(window->GetHWND()); },
        60s));
    EXPECT_EQ(ReadFile(ProductRecord()),
              "uid=" + std::to_string(expected) + "\nexe=" + Product().string() + "\n");
}

// Each installer that may not run is deleted unrun, and the user gets the failed-download
// choices; Ignore leads back to the first page, from where the next case starts.
TEST_F(InstallTest, InstallersThatFailTheCheckOrCannotStartNeverRun) {
    StartWindow("en_US");
    Prepare();
    const auto& pki = testsupport::Pki();
    struct Case {
        const char* what;
        std::function<void()> place;
    };
    const Case cases[] = {
        {"unsigned", [&] { fs::copy_file(TestInstaller(), Installer()); }},
        {"tampered",
         [&] {
             PlaceSignedInstaller(pki.codeSigning);
             std::fstream f(Installer(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(200);
             f.put('\x5a');
         }},
        {"signed by a publisher under an untrusted root",
         [&] { PlaceSignedInstaller(pki.untrusted); }},
        {"signed with an expired certificate",
         [&] { PlaceSignedInstaller(pki.codeSigningExpired); }},
        {"signed without the code-signing usage",
         [&] { PlaceSignedInstaller(pki.noCodeSigningEku); }},
        // Genuinely signed, but not a program this system can start (the downloader
        // gives a downloaded file its execute permission, so that alone does not stop it).
        {"signed but cannot start",
         [&] {
             const fs::path text = Installer().string() + ".txt";
             std::ofstream(text) << "a signed text, not a program\n";
             std::string error;
             ASSERT_TRUE(trust::SignFile(text.string(), Installer().string(),
                                         {pki.codeSigning.key, pki.codeSigning.cert, ""}, &error))
                 << error;
             fs::remove(text);
             fs::permissions(Installer(), fs::perms::owner_read | fs::perms::owner_write);
         }},
    };
    const std::wstring failedText = window->LangManager.GetText(L"STR_NETWORK_ERROR") + L"\n\n" +
                                    window->LangManager.GetText(L"STR_OPERATE_TIP");
    std::size_t boxes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Opened());
        c.place();
        ASSERT_TRUE(fs::exists(Installer()));
        bool installerGoneAtDialog = false;
        int stateAtDialog = -1, pageAtDialog = -1;
        host->SetMessageBoxHandler([&](const ui::headless::MessageBoxCall&) {
            installerGoneAtDialog = !fs::exists(Installer());
            stateAtDialog = window->CurrentState;
            pageAtDialog = Page();
            return ui::IDIGNORE;
        });
        window->UpdateWindowSate(kWindow_Downloading);
        DownloadSucceeds();
        JoinDownload();
        // The state changes first, the page it shows follows.
        ASSERT_TRUE(host->PumpUntil(
            [&] { return window->CurrentState == kWindow_Init && Page() == 0; }, 60s));

        const auto shown = host->MessageBoxes();
        ASSERT_EQ(shown.size(), ++boxes);
        EXPECT_EQ(shown.back().text, failedText);
        EXPECT_EQ(shown.back().flags, 0x32u);
        EXPECT_TRUE(installerGoneAtDialog);
        EXPECT_EQ(stateAtDialog, kWindow_Downloading);
        EXPECT_EQ(pageAtDialog, 1);
        // It never ran: nothing recorded, nothing installed, no running installer.
        EXPECT_FALSE(fs::exists(ArgvRecord()));
        EXPECT_FALSE(fs::exists(Product()));
        EXPECT_EQ(OurInstaller(), 0);
        // Ignore: the download URL in the browser, the first page, the bar at 0.
        // The browser stand-in writes once it has been started.
        EXPECT_TRUE(WaitFor([&] { return !ReadFile(Opened()).empty(); }, 30s));
        EXPECT_EQ(ReadFile(Opened()), Native(window->GetDownloadUrl()) + "\n");
        EXPECT_EQ(Page(), 0);
        EXPECT_EQ(Text(L"label_progress"), L"0 %");
        EXPECT_FALSE(Visible(L"btn_start"));
        EXPECT_FALSE(fs::exists(Installer()));
    }
    const std::string log = Log();
    EXPECT_NE(log.find("the signature does not match the file's content"), std::string::npos);
    EXPECT_NE(log.find("installer not started"), std::string::npos);
    EXPECT_EQ(log.find("StartInstallExe\xA3\xBASilentInstallation"), std::string::npos);
}

TEST_F(InstallTest, OkAtTheRunningProductQuestionStopsItAndInstalls) {
    StartWindow("en_US");
    Prepare();
    StartRunningProduct();
    PlaceSignedInstaller(testsupport::Pki().codeSigning);
    host->PushMessageBoxAnswer(ui::IDOK);
    window->UpdateWindowSate(kWindow_Downloading);
    DownloadSucceeds();
    JoinDownload();

    const auto shown = host->MessageBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, window->LangManager.GetText(L"STR_SOFT_RUN"));
    EXPECT_EQ(shown[0].caption, window->LangManager.GetText(L"STR_MESSAGEBOX_TITLE"));
    EXPECT_EQ(shown[0].flags, 0x31u);
    int status = 0;
    ASSERT_TRUE(host->PumpUntil(
        [&] { return waitpid(runningProduct_, &status, WNOHANG) == runningProduct_; }));
    runningProduct_ = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    ASSERT_TRUE(WaitForFinish());
    EXPECT_TRUE(fs::exists(Product()));
    EXPECT_EQ(RecordedArgv(ArgvRecord()).size(), 6u);
    EXPECT_NE(Log().find("StartInstallExe\xA3\xBA"
                         "FindProcess"),
              std::string::npos);
}

TEST_F(InstallTest, CancelAtTheRunningProductQuestionClosesWithNothingInstalled) {
    StartWindow("en_US");
    Prepare();
    StartRunningProduct();
    PlaceSignedInstaller(testsupport::Pki().codeSigning);
    host->PushMessageBoxAnswer(ui::IDCANCEL);
    window->UpdateWindowSate(kWindow_Downloading);
    DownloadSucceeds();
    JoinDownload();
    ASSERT_TRUE(host->PumpUntil([&] { return !ui::IsWindow(window->GetHWND()); }));

    ASSERT_EQ(host->MessageBoxes().size(), 1u);
    // Given time to misbehave, nothing of the installation happens.
    std::this_thread::sleep_for(500ms);
    host->Pump();
    EXPECT_FALSE(fs::exists(InstallFolder()));
    EXPECT_FALSE(fs::exists(ArgvRecord()));
    EXPECT_FALSE(fs::exists(Product()));
    EXPECT_FALSE(fs::exists(Opened()));
    // The running product was left alone.
    EXPECT_EQ(waitpid(runningProduct_, nullptr, WNOHANG), 0);
}

// The progress poll reads the first 10 bytes and their leading number; the installation
// fills the bar from 90 to 100.
TEST_F(InstallTest, ProgressFileFillsTheLastTenthOfTheBar) {
    StartWindow("en_US");
    ASSERT_EQ(window->DownloadRatio, 90);
    const fs::path progress = Native(window->ProgressFile);
    const std::pair<std::string, std::wstring> cases[] = {
        {"0", L"90 %"},
        {"9", L"90 %"},
        {"10", L"91 %"},
        {"57", L"95 %"},
        {"57 57", L"95 %"},
        {"57%", L"95 %"},
        {"57\n", L"95 %"},
        {" +57", L"95 %"},
        {"99", L"99 %"},
        {"100", L"100 %"},
        {"abc", L"90 %"},
        {"", L"90 %"},
        {"000000005799", L"95 %"},
        // Out of range: the installation's share only, never behind the download's.
        {"-10", L"90 %"},
        {"-999999909", L"90 %"},
        {"105", L"100 %"},
        {"200", L"100 %"},
        {"9999999999", L"100 %"},
    };
    for (const auto& [bytes, shown] : cases) {
        window->SetProgress(42);
        std::ofstream(progress, std::ios::binary | std::ios::trunc) << bytes;
        window->ReadInstallProgress();
        EXPECT_EQ(Text(L"label_progress"), shown) << '"' << bytes << '"';
        EXPECT_EQ(window->ProgressBar->GetValue(), std::stoi(shown)) << '"' << bytes << '"';
    }
    // Missing: the bar stays where it was.
    fs::remove(progress);
    window->SetProgress(93);
    window->ReadInstallProgress();
    EXPECT_EQ(Text(L"label_progress"), L"93 %");

    // The timer's start removes a value left from an earlier installation.
    std::ofstream(progress) << "100";
    window->StartProgressTimer();
    EXPECT_FALSE(fs::exists(progress));
    window->KillTimer(kTimer_InstallProgress);
}

TEST_F(InstallTest, EmptyDomainWritesNoDomainFile) {
    StartWindow("en_US");
    Prepare();
    fs::create_directories(InstallFolder());
    std::ofstream(InstallFolder() / "domain") << "earlier";
    window->LangManager.domain = L"";
    window->WriteDomainFile();
    EXPECT_EQ(ReadFile(InstallFolder() / "domain"), "earlier");
    window->LangManager.domain = L"com_other";
    window->WriteDomainFile();
    EXPECT_EQ(ReadFile(InstallFolder() / "domain"), "com_other");
}

}  // namespace
}  // namespace windowtest

// norvane-test-installer: plays the maker's full installer, and the product it installs,
// for tests and the demo.
//
// As the installer it takes exactly the downloader's argument vector:
//   installer /verysilent /norvane_down /wait_run /path=<folder> /progress=<file>
// It records that vector when asked, then goes on as a copy of itself named
// "norvane-download.tmp" (the name under which the running installer shows in the process
// list), writes rising percentages into the progress file, installs the product under the
// folder and exits 0. A vector of any other shape exits 64 and installs nothing.
//
// Started without arguments it is the installed product: it records who runs it, and
// keeps running for a while when asked.
//
// Settings (environment):
//   NORVANE_TEST_INSTALLER_EXE      the product's executable, relative to the folder
//                                   (required, e.g. "Vendor/Product/Product.exe")
//   NORVANE_TEST_INSTALLER_ARGV     file to record the argument vector in (each argument
//                                   followed by a NUL byte), before anything else
//   NORVANE_TEST_INSTALLER_STEP_MS  pause after each percentage (default 200)
//   NORVANE_TEST_INSTALLER_GATE     after writing 57, wait until this file exists
//   NORVANE_TEST_INSTALLER_EXIT     after writing 57, exit with this code, installing nothing
//   NORVANE_TEST_INSTALLER_HANG     "1": after writing 10, never exit
//   NORVANE_TEST_PRODUCT_RECORD     the product writes "uid=<uid>\nexe=<path>\n" here
//   NORVANE_TEST_PRODUCT_RUN_MS     the product runs this long before it exits (default 0)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStageVar = "NORVANE_TEST_INSTALLER_STAGE";
constexpr const char* kRunningName = "norvane-download.tmp";
constexpr int kUsageExit = 64;
constexpr int kSetupExit = 70;

const char* Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

int EnvInt(const char* name, int fallback) {
    const char* v = Env(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Whole-file replacement, so that a reader never sees half a value.
bool WriteFileAtomically(const fs::path& path, const std::string& bytes) {
    const fs::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out.flush())
            return false;
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    return !ec;
}

void RecordArgv(int argc, char** argv) {
    const char* record = Env("NORVANE_TEST_INSTALLER_ARGV");
    if (record == nullptr)
        return;
    std::string bytes;
    for (int i = 0; i < argc; ++i) {
        bytes += argv[i];
        bytes += '\0';
    }
    WriteFileAtomically(record, bytes);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Goes on as a copy of this program named norvane-download.tmp, in a folder of its own;
// returns only when that fails.
void ContinueAsRunningCopy(char** argv) {
    std::error_code ec;
    std::string dir = (fs::temp_directory_path(ec) / "norvane-test-installer-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr)
        return;
    const fs::path copy = fs::path(dir) / kRunningName;
    if (!fs::copy_file("/proc/self/exe", copy, ec) || ::chmod(copy.c_str(), S_IRWXU) != 0) {
        fs::remove_all(dir, ec);
        return;
    }
    ::setenv(kStageVar, dir.c_str(), 1);
    ::execv(copy.c_str(), argv);
    fs::remove_all(dir, ec);
}

int RunInstaller(const std::string& folder, const fs::path& progress) {
    const char* exe = Env("NORVANE_TEST_INSTALLER_EXE");
    if (exe == nullptr) {
        std::fprintf(stderr, "norvane-test-installer: NORVANE_TEST_INSTALLER_EXE is not set\n");
        return kSetupExit;
    }
    const int step = EnvInt("NORVANE_TEST_INSTALLER_STEP_MS", 200);
    auto report = [&](int percent) {
        WriteFileAtomically(progress, std::to_string(percent));
        SleepMs(step);
    };
    report(0);
    report(10);
    if (EnvInt("NORVANE_TEST_INSTALLER_HANG", 0) == 1) {
        for (;;)
            ::pause();
    }
    report(57);
    if (const char* gate = Env("NORVANE_TEST_INSTALLER_GATE")) {
        while (!fs::exists(gate))
            SleepMs(20);
    }
    if (const char* code = Env("NORVANE_TEST_INSTALLER_EXIT"))
        return std::atoi(code);

    // The product is this very program: started without arguments it plays the product.
    const fs::path product = fs::path(folder) / exe;
    std::error_code ec;
    fs::create_directories(product.parent_path(), ec);
    if (!fs::copy_file("/proc/self/exe", product, fs::copy_options::overwrite_existing, ec) ||
        ::chmod(product.c_str(), 0755) != 0) {
        std::fprintf(stderr, "norvane-test-installer: cannot install %s\n", product.c_str());
        return kSetupExit;
    }
    report(80);
    report(100);
    return 0;
}

int RunProduct(const char* self) {
    if (const char* record = Env("NORVANE_TEST_PRODUCT_RECORD")) {
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        WriteFileAtomically(record, "uid=" + std::to_string(::getuid()) +
                                        "\nexe=" + (ec ? std::string(self) : exe.string()) + "\n");
    }
    SleepMs(EnvInt("NORVANE_TEST_PRODUCT_RUN_MS", 0));
    return 0;
}

bool IsOurCommandLine(int argc, char** argv) {
    return argc == 6 && std::strcmp(argv[1], "/verysilent") == 0 &&
           std::strcmp(argv[2], "/norvane_down") == 0 && std::strcmp(argv[3], "/wait_run") == 0 &&
           StartsWith(argv[4], "/path=") && StartsWith(argv[5], "/progress=") &&
           argv[4][std::strlen("/path=")] != '\0' && argv[5][std::strlen("/progress=")] != '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1)
        return RunProduct(argv[0]);

    const char* stage = std::getenv(kStageVar);
    if (stage == nullptr)
        RecordArgv(argc, argv);
    if (!IsOurCommandLine(argc, argv)) {
        std::fprintf(stderr, "norvane-test-installer: unexpected command line\n");
        return kUsageExit;
    }
    if (stage != nullptr) {
        // The running copy: its file may go at once, the image stays until it exits.
        std::error_code ec;
        fs::remove_all(stage, ec);
        ::unsetenv(kStageVar);
    } else {
        ContinueAsRunningCopy(argv);
        // Without a running copy the installer still does its work under its own name.
    }
    return RunInstaller(argv[4] + std::strlen("/path="), argv[5] + std::strlen("/progress="));
}

/*
 * Runs the test installer as a child process and judges it from outside, by exit code, process
 * name, progress file, recorded arguments and installed tree. The fixture builds a fresh folder
 * for each test and puts the installer's settings in this process's environment, so a setting has
 * to be in place before the spawn that should see it. Tests then poll the progress file to learn
 * how far the child has got.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that is missing or cannot be opened reads as "", so a test can start polling before the
// child has written anything.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Tests the condition before the deadline, so it runs at least once and one that already holds
// returns without sleeping.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::wstring NameOf(int pid) {
    auto list = process::List();
    if (list) {
        for (const auto& e : *list)
            if (e.id == pid)
                return e.exeFile;
    }
    return L"";
}

class TestInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/norvane-testinst-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "data");
        installer_ = fs::path(std::getenv("NORVANE_BIN_DIR")) / "norvane-test-installer";
        // The installer makes its running copy under the temporary folder; pointing that here lets
        // a test check that nothing stays behind.
        setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
        setenv("NORVANE_TEST_INSTALLER_EXE", "Vendor/Product One/Product.exe", 1);
        setenv("NORVANE_TEST_INSTALLER_ARGV", (dir_ / "argv").c_str(), 1);
        setenv("NORVANE_TEST_INSTALLER_STEP_MS", "10", 1);
    }
    // The environment outlives a test, so this also clears settings that only single tests make;
    // one left over would change the next installer run.
    void TearDown() override {
        for (const char* v : {"TMPDIR", "NORVANE_TEST_INSTALLER_EXE", "NORVANE_TEST_INSTALLER_ARGV",
                              "NORVANE_TEST_INSTALLER_STEP_MS", "NORVANE_TEST_INSTALLER_GATE",
                              "NORVANE_TEST_INSTALLER_EXIT", "NORVANE_TEST_INSTALLER_HANG",
                              "NORVANE_TEST_PRODUCT_RECORD"})
            unsetenv(v);
        fs::remove_all(dir_);
    }

    std::vector<std::wstring> Switches() const {
        return {L"/verysilent", L"/norvane_down", L"/wait_run",
                L"/path=" + (dir_ / "Install Here").wstring() + L"/",
                L"/progress=" + Progress().wstring()};
    }
    fs::path Progress() const { return dir_ / "data" / "temp.progress"; }
    fs::path Product() const { return dir_ / "Install Here" / "Vendor/Product One/Product.exe"; }

    // Each NUL ends one argument, so empty ones survive: "a\0\0b\0" gives "a", "" and "b". Bytes
    // after the last NUL are dropped.
    std::vector<std::string> RecordedArgv() const {
        std::vector<std::string> args;
        std::string bytes = ReadAll(dir_ / "argv");
        for (std::size_t start = 0, nul; (nul = bytes.find('\0', start)) != std::string::npos;
             start = nul + 1)
            args.push_back(bytes.substr(start, nul - start));
        return args;
    }

    fs::path dir_;
    fs::path installer_;
};

TEST_F(TestInstallerTest, InstallsUnderItsRunningNameWithRisingProgress) {
    // This path does not exist yet, so the child stops after 57 and its running name can be
    // examined without a race.
    const fs::path gate = dir_ / "gate";
    setenv("NORVANE_TEST_INSTALLER_GATE", gate.c_str(), 1);
    auto pid = process::Spawn(installer_.wstring(), Switches());
    ASSERT_TRUE(pid);

    // Held at the gate: it runs as norvane-download.tmp and has reported 57.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(Progress()) == "57"; }));
    EXPECT_EQ(NameOf(*pid), L"norvane-download.tmp");
    EXPECT_FALSE(fs::exists(Product()));
    const auto args = RecordedArgv();
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], installer_.string());
    EXPECT_EQ(args[4], "/path=" + (dir_ / "Install Here").string() + "/");

    std::ofstream(gate).put('\n');
    EXPECT_EQ(process::Wait(*pid), 0);
    EXPECT_EQ(ReadAll(Progress()), "100");
    ASSERT_TRUE(fs::exists(Product()));
    EXPECT_NE(fs::status(Product()).permissions() & fs::perms::owner_exec, fs::perms::none);
    // The running copy leaves nothing behind.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

    // The installed product says who ran it.
    setenv("NORVANE_TEST_PRODUCT_RECORD", (dir_ / "product-ran").c_str(), 1);
    auto product = process::Spawn(Product().wstring(), {});
    ASSERT_TRUE(product);
    EXPECT_EQ(process::Wait(*product), 0);
    EXPECT_EQ(ReadAll(dir_ / "product-ran"),
              "uid=" + std::to_string(getuid()) + "\nexe=" + Product().string() + "\n");
}

TEST_F(TestInstallerTest, OtherCommandLinesInstallNothing) {
    const std::wstring path = L"/path=" + (dir_ / "Install Here").wstring() + L"/";
    const std::wstring progress = L"/progress=" + Progress().wstring();
    // One deviation each: the progress switch missing, one switch too many, two swapped, an empty
    // path, and three switches joined into one argument.
    const std::vector<std::vector<std::wstring>> cases = {
        {L"/verysilent", L"/norvane_down", L"/wait_run", path},
        {L"/verysilent", L"/norvane_down", L"/wait_run", path, progress, L"/extra"},
        {L"/norvane_down", L"/verysilent", L"/wait_run", path, progress},
        {L"/verysilent", L"/norvane_down", L"/wait_run", L"/path=", progress},
        {L"/verysilent /norvane_down /wait_run", path, progress},
    };
    for (const auto& args : cases) {
        auto pid = process::Spawn(installer_.wstring(), args);
        ASSERT_TRUE(pid);
        EXPECT_EQ(process::Wait(*pid), 64) << args.size();
        // The vector is recorded before it is checked, so even a rejected one shows: the joined
        // case has 3 arguments and records 4.
        EXPECT_EQ(RecordedArgv().size(), args.size() + 1);
    }
    EXPECT_FALSE(fs::exists(Product()));
    EXPECT_FALSE(fs::exists(Progress()));
}

TEST_F(TestInstallerTest, FailsOrHangsWhenAsked) {
    setenv("NORVANE_TEST_INSTALLER_EXIT", "3", 1);
    auto failing = process::Spawn(installer_.wstring(), Switches());
    ASSERT_TRUE(failing);
    EXPECT_EQ(process::Wait(*failing), 3);
    EXPECT_EQ(ReadAll(Progress()), "57");
    EXPECT_FALSE(fs::exists(Product()));
    unsetenv("NORVANE_TEST_INSTALLER_EXIT");

    setenv("NORVANE_TEST_INSTALLER_HANG", "1", 1);
    auto hanging = process::Spawn(installer_.wstring(), Switches());
    ASSERT_TRUE(hanging);
    // The failed run left "57" in the file, so only the new child can make it read "10", the last
    // value before it hangs.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(Progress()) == "10"; }));
    EXPECT_EQ(NameOf(*hanging), L"norvane-download.tmp");
    EXPECT_TRUE(process::Kill(*hanging));
    process::Wait(*hanging);
    EXPECT_FALSE(fs::exists(Product()));
    // The running copy deletes its own folder before it reports progress, so even a killed one
    // leaves nothing.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace

#include "common/ProcessUtils.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "common/StringConvert.h"
#include "platform/os/Process.h"

bool FindProcessByName(const std::wstring& exeName, std::uint32_t& processId) {
    auto list = process::List();
    if (!list)
        return false;
    for (const auto& entry : *list) {
        if (entry.exeFile == exeName) {
            processId = static_cast<std::uint32_t>(entry.id);
            return true;
        }
    }
    return false;
}

bool KillProcessById(std::uint32_t processId) {
    // Ids past the largest pid would turn negative, which kill() takes for a process group.
    if (processId > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return false;
    return process::Kill(static_cast<int>(processId));
}

namespace {

// The running silent installer's id, 0 when none runs. It is cleared before the ended
// installer is collected, so the id it names is never another process's.
std::mutex g_installerLock;
int g_installerPid = 0;

}  // namespace

bool StopStartedInstaller() {
    std::lock_guard<std::mutex> guard(g_installerLock);
    return g_installerPid != 0 && process::KillGroup(g_installerPid);
}

bool RunSilentInstaller(const std::wstring& installerPath, const std::wstring& installFolder,
                        const std::wstring& progressFile, int* exitStatus) {
    if (exitStatus)
        *exitStatus = -1;
    // An argument vector needs no quotes around the values: they would reach the
    // installer as characters of the path.
    const std::vector<std::wstring> args = {
        L"/verysilent",
        L"/norvane_down",
        L"/wait_run",
        L"/path=" + installFolder,
        L"/progress=" + progressFile,
    };
    // A downloaded file carries no execute permission, which a program needs here to be
    // started at all; the caller has checked its signature before.
    process::MakeExecutable(installerPath);
    process::SpawnOptions options;
    options.ownProcessGroup = true;
    auto pid = process::Spawn(installerPath, args, options);
    if (!pid) {
        const int err = errno;
        LogPrintfA("RunSilentInstaller", __FILE__, __LINE__, 1, "cannot start the installer %s: %s",
                   WideToAnsi(installerPath).c_str(), std::strerror(err));
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(g_installerLock);
        g_installerPid = *pid;
    }
    process::WaitExited(*pid);
    {
        std::lock_guard<std::mutex> guard(g_installerLock);
        g_installerPid = 0;
    }
    const std::optional<int> status = process::Wait(*pid);
    if (exitStatus)
        *exitStatus = status.value_or(-1);
    return true;
}

void RunProgram(const std::wstring& programPath, bool asAdmin) {
    process::SpawnOptions options;
    options.asDesktopUser = !asAdmin;
    auto pid = process::Spawn(programPath, {}, options);
    if (!pid) {
        const int err = errno;
        LogPrintfA("RunProgram", __FILE__, __LINE__, 1, "cannot start %s: %s",
                   WideToAnsi(programPath).c_str(), std::strerror(err));
        return;
    }
    // The product outlives nothing of ours, but its exit status must be collected.
    std::thread([p = *pid] { process::Wait(p); }).detach();
}

#include "common/ProcessUtils.h"

#include <cerrno>
#include <cstring>
#include <limits>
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

bool RunSilentInstaller(const std::wstring& installerPath, const std::wstring& installFolder,
                        const std::wstring& progressFile) {
    // An argument vector needs no quotes around the values: they would reach the
    // installer as characters of the path.
    const std::vector<std::wstring> args = {
        L"/verysilent",
        L"/norvane_down",
        L"/wait_run",
        L"/path=" + installFolder,
        L"/progress=" + progressFile,
    };
    auto pid = process::Spawn(installerPath, args);
    if (!pid) {
        const int err = errno;
        LogPrintfA("RunSilentInstaller", __FILE__, __LINE__, 1, "cannot start the installer %s: %s",
                   WideToAnsi(installerPath).c_str(), std::strerror(err));
        return false;
    }
    process::Wait(*pid);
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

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
    // No process is started by no name (an entry's unknown names are empty).
    if (exeName.empty())
        return false;
    auto list = process::List();
    if (!list)
        return false;
    for (const auto& entry : *list) {
        // A product that is a script runs as its interpreter, and one started through a
        // link named like it as the link's target: the names it was started by count too.
        if (entry.exeFile == exeName || entry.commandFile == exeName ||
            entry.scriptFile == exeName) {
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

bool RunSilentInstaller(const process::ProgramFile& installer, const std::wstring& installFolder,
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
    // A downloaded file carries no execute permission, which a program needs here to be
    // started at all; the caller has checked its signature before.
    process::MakeExecutable(installer);
    auto pid = process::Spawn(installer, args);
    if (!pid) {
        const int err = errno;
        LogPrintfA("RunSilentInstaller", __FILE__, __LINE__, 1, "cannot start the installer %s: %s",
                   WideToAnsi(installer.Path()).c_str(), std::strerror(err));
        return false;
    }
    process::Wait(*pid);
    return true;
}

bool RunSilentInstaller(const std::wstring& installerPath, const std::wstring& installFolder,
                        const std::wstring& progressFile) {
    const process::ProgramFile installer(installerPath);
    return RunSilentInstaller(installer, installFolder, progressFile);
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

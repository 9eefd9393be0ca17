/*
 * Starts xdg-open for a target and returns 33 once it is started, else 2, leaving the wait to a
 * detached thread.
 */
#include "platform/os/Shell.h"

#include <thread>

#include "platform/os/Process.h"

namespace shell {

int OpenUrl(const std::wstring& target) {
    process::SpawnOptions options;
    options.searchPath = true;
    options.asDesktopUser = true;
    auto pid = process::Spawn(L"xdg-open", {target}, options);
    if (!pid)
        return 2;
    std::thread([p = *pid] { process::Wait(p); }).detach();
    return 33;
}

}  // namespace shell

// Process creation in place of CreateProcess / ShellExecute: an argument vector,
// never a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace process {

struct SpawnOptions {
    // Look the program up on PATH (as ShellExecute would find "xdg-open").
    bool searchPath = false;
    // Run as the desktop user when this process is elevated (root started via sudo or
    // pkexec); otherwise, and when not elevated, as the current user.
    bool asDesktopUser = false;
    // Folder to start in; empty keeps the current one.
    std::wstring workingDirectory;
    // The child leads a process group of its own (its id is the child's), so that it can
    // be stopped together with what it starts, and nothing else.
    bool ownProcessGroup = false;
};

// The id of the started process, or empty with errno set when it could not be started.
[[nodiscard]] std::optional<int> Spawn(const std::wstring& program,
                                       const std::vector<std::wstring>& args,
                                       const SpawnOptions& options = {});

// Adds the owner's execute permission to the file when it lacks it; false when the file's
// permissions cannot be read or changed.
bool MakeExecutable(const std::wstring& path);

// Waits for the process to end (retrying on interrupted waits); its exit status, or
// empty when it is not our child.
std::optional<int> Wait(int pid);

// Waits until the process has ended without collecting it: until Wait collects it, its
// id (and its process group's) cannot be given to another process. False when it is not
// our child.
bool WaitExited(int pid);

// One entry of the process list: the id and the executable's file name as the list shows
// it (the file name of /proc/PID/exe, or of the first argument when that link cannot be
// read; " (deleted)" is not part of it).
struct ProcessEntry {
    int id = 0;
    std::wstring exeFile;
};

// The running processes, in ascending id order; processes without a name (kernel threads,
// zombies) are left out. Empty when /proc cannot be read.
[[nodiscard]] std::optional<std::vector<ProcessEntry>> List();

// Stops the process at once (SIGKILL). False when there is no such process, it may not be
// signalled, or the id names no single process (0 and negative ids are refused, since
// kill() would take them for a process group).
bool Kill(int pid);

// Stops every process of the process group (SIGKILL). False for ids below 2 (kill()
// would take them for every process, or our own group) or when no process was signalled.
bool KillGroup(int pgid);

// The user id of the desktop user who started an elevated process (PKEXEC_UID, then
// SUDO_UID); empty when not elevated or unknown.
[[nodiscard]] std::optional<unsigned> DesktopUserId();

}  // namespace process

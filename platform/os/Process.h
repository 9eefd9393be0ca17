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
};

// A program file opened once for reading. What is checked through Descriptor() is what
// Spawn starts from it: renaming another file onto the path afterwards changes nothing.
class ProgramFile {
public:
    // Opens `path`; when that fails IsOpen() is false and errno says why.
    explicit ProgramFile(const std::wstring& path);
    ~ProgramFile();
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;

    [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
    [[nodiscard]] int Descriptor() const { return fd_; }
    [[nodiscard]] const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
    int fd_ = -1;
};

// The id of the started process, or empty with errno set when it could not be started.
// Every child starts with no signal blocked and every signal at its default action,
// whatever the calling thread blocks or this process ignores.
[[nodiscard]] std::optional<int> Spawn(const std::wstring& program,
                                       const std::vector<std::wstring>& args,
                                       const SpawnOptions& options = {});

// Starts exactly the opened file; its path is the child's argv[0].
[[nodiscard]] std::optional<int> Spawn(const ProgramFile& program,
                                       const std::vector<std::wstring>& args,
                                       const SpawnOptions& options = {});

// Adds the owner's execute permission to the file when it lacks it; false when the file's
// permissions cannot be read or changed.
bool MakeExecutable(const std::wstring& path);
bool MakeExecutable(const ProgramFile& file);

// Waits for the process to end (retrying on interrupted waits); its exit status, or
// empty when it is not our child.
std::optional<int> Wait(int pid);

// One entry of the process list: the id and the executable's file name as the list shows
// it (the file name of /proc/PID/exe, or of the first argument when that link cannot be
// read; " (deleted)" is not part of it). Besides, the names it was started by, from
// /proc/PID/cmdline: the file name of its first argument (a link named like a program
// runs that program), and for a script, whose executable is its interpreter, the file
// name of the script (the interpreter's first argument, a file that begins with "#!").
struct ProcessEntry {
    int id = 0;
    std::wstring exeFile;
    std::wstring commandFile;  // empty when the arguments cannot be read
    std::wstring scriptFile;   // empty unless it runs a script
};

// The running processes, in ascending id order; processes without a name (kernel threads,
// zombies) are left out. Empty when /proc cannot be read.
[[nodiscard]] std::optional<std::vector<ProcessEntry>> List();

// Stops the process at once (SIGKILL). False when there is no such process, it may not be
// signalled, or the id names no single process (0 and negative ids are refused, since
// kill() would take them for a process group).
bool Kill(int pid);

// The user id of the desktop user who started an elevated process (PKEXEC_UID, then
// SUDO_UID); empty when not elevated or unknown.
[[nodiscard]] std::optional<unsigned> DesktopUserId();

}  // namespace process

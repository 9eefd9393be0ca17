#include "platform/os/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/Utf8.h"

extern char** environ;

namespace process {
namespace {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
};

std::optional<DesktopUser> LookUpDesktopUser() {
    auto uid = DesktopUserId();
    if (!uid)
        return std::nullopt;
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The strings in pw point into this buffer, so the fields are copied into u before it goes
    // away.
    std::vector<char> buf(16384);
    // An unknown user is reported as 0 with a null result, so both have to be tested.
    if (getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    DesktopUser u;
    u.uid = found->pw_uid;
    u.gid = found->pw_gid;
    u.name = found->pw_name;
    u.home = found->pw_dir;
    int n = 64;
    u.groups.resize(static_cast<std::size_t>(n));
    // When the array is too small, the call fails and sets n to the number needed. A user in 100
    // groups fails at 64, and the second call then has room for 100. The last resize trims the
    // array to the real count.
    if (getgrouplist(found->pw_name, found->pw_gid, u.groups.data(), &n) < 0) {
        u.groups.resize(static_cast<std::size_t>(n));
        getgrouplist(found->pw_name, found->pw_gid, u.groups.data(), &n);
    }
    u.groups.resize(static_cast<std::size_t>(n));
    return u;
}

// The environment for the child, with the desktop user's identity when dropping to it.
std::vector<std::string> ChildEnvironment(const DesktopUser* user) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view kv = *e;
        // The old values are left out rather than followed by new ones, because with duplicate
        // names it is unclear which one a program would read.
        if (user != nullptr && (kv.rfind("HOME=", 0) == 0 || kv.rfind("USER=", 0) == 0 ||
                                kv.rfind("LOGNAME=", 0) == 0)) {
            continue;
        }
        env.emplace_back(kv);
    }
    if (user != nullptr) {
        env.push_back("HOME=" + user->home);
        env.push_back("USER=" + user->name);
        env.push_back("LOGNAME=" + user->name);
    }
    return env;
}

// The pointers borrow from `strings`, which must stay alive and unchanged until exec. The closing
// null marks the end of the list for exec and posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> ptrs;
    for (auto& s : strings)
        ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    return ptrs;
}

std::string BaseName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The arguments of process `pid`, from /proc/PID/cmdline (empty when unreadable).
std::vector<std::string> Arguments(const std::string& dir) {
    // Plain reads: a process that ends meanwhile fails them with ESRCH, which a stream
    // would turn into an exception.
    std::string cmdline;
    int fd = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[4096];
    ssize_t got;
    // The first two arguments are all that is asked for.
    while (((got = read(fd, buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR)) &&
           cmdline.size() < 65536) {
        if (got > 0)
            cmdline.append(buf, static_cast<std::size_t>(got));
    }
    close(fd);
    std::vector<std::string> args;
    for (std::size_t pos = 0; pos < cmdline.size() && args.size() < 2;) {
        std::size_t end = cmdline.find('\0', pos);
        if (end == std::string::npos)
            end = cmdline.size();
        args.push_back(cmdline.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

// Whether `path` (relative to the process's folder when not absolute) begins with "#!".
bool IsScript(const std::string& dir, const std::string& path) {
    if (path.empty())
        return false;
    const std::string full = path[0] == '/' ? path : dir + "/cwd/" + path;
    // Only a regular file is opened: opening a device named in someone's arguments could
    // do something.
    struct stat named {};
    if (stat(full.c_str(), &named) != 0 || !S_ISREG(named.st_mode))
        return false;
    int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    char head[2] = {};
    const bool script = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
    close(fd);
    return script;
}

// The list entry of process `pid`; its exeFile is empty when it has no name.
ProcessEntry Entry(int id, const std::string& pid) {
    ProcessEntry entry;
    entry.id = id;
    const std::string dir = "/proc/" + pid;
    const std::vector<std::string> args = Arguments(dir);
    std::string target(4096, '\0');
    ssize_t n = readlink((dir + "/exe").c_str(), target.data(), target.size());
    if (n > 0 && static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";
        if (target.size() > kDeleted.size() && target.ends_with(kDeleted))
            target.resize(target.size() - kDeleted.size());
        entry.exeFile = pathconv::FromNative(BaseName(target));
    } else if (!args.empty()) {
        // The link is unreadable for other users' processes.
        entry.exeFile = pathconv::FromNative(BaseName(args[0]));
    }
    if (!args.empty())
        entry.commandFile = pathconv::FromNative(BaseName(args[0]));
    if (args.size() > 1 && IsScript(dir, args[1]))
        entry.scriptFile = pathconv::FromNative(BaseName(args[1]));
    return entry;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> List() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return std::nullopt;
    std::vector<ProcessEntry> list;
    while (dirent* e = readdir(proc)) {
        std::string_view name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        char* end = nullptr;
        long id = std::strtol(e->d_name, &end, 10);
        if (id <= 0 || id > INT32_MAX)
            continue;
        ProcessEntry entry = Entry(static_cast<int>(id), e->d_name);
        if (entry.exeFile.empty())
            continue;
        list.push_back(std::move(entry));
    }
    closedir(proc);
    std::sort(list.begin(), list.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.id < b.id; });
    return list;
}

bool Kill(int pid) {
    return pid > 0 && kill(pid, SIGKILL) == 0;
}

std::optional<unsigned> DesktopUserId() {
    if (geteuid() != 0)
        return std::nullopt;
    for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* v = std::getenv(var);
        if (v == nullptr || *v == '\0')
            continue;
        char* end = nullptr;
        unsigned long id = std::strtoul(v, &end, 10);
        // The whole value must be a number, and 0 is passed over because root is not a desktop
        // user to drop to; the next variable is then tried.
        if (end != nullptr && *end == '\0' && id != 0)
            return static_cast<unsigned>(id);
    }
    return std::nullopt;
}

namespace {

// In a forked child, before exec: what an installer or product must not inherit from the
// thread that started it. Dispositions first, so that nothing pending runs one of ours.
void ResetSignals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);  // refused for the C library's own: harmless
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::optional<int> SpawnProgram(const std::wstring& program, int programFd,
                                const std::vector<std::wstring>& args,
                                const SpawnOptions& options) {
    std::vector<std::string> argv{pathconv::ToNative(program)};
    for (const auto& a : args)
        argv.push_back(pathconv::ToNative(a));
    std::vector<char*> argvp = Pointers(argv);
    std::string cwd = pathconv::ToNative(options.workingDirectory);

    std::optional<DesktopUser> user;
    if (options.asDesktopUser)
        user = LookUpDesktopUser();
    std::vector<std::string> env = ChildEnvironment(user ? &*user : nullptr);
    std::vector<char*> envp = Pointers(env);

    if (!user && cwd.empty() && programFd < 0) {
        pid_t pid = 0;
        // Like a process created without inherited handles, the child gets only the
        // standard streams of ours.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        int rc =
            options.searchPath
                ? posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argvp.data(), envp.data())
                : posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argvp.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            errno = rc;
            return std::nullopt;
        }
        return pid;
    }

    // Dropping privileges, changing folder or starting an open file needs steps posix_spawn
    // cannot take; between fork and exec only async-signal-safe calls are made. A pipe
    // carries exec's errno back.
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(pipefd[0]);
        close(pipefd[1]);
        errno = e;
        return std::nullopt;
    }
    if (pid == 0) {
        close(pipefd[0]);
        ResetSignals();
        // Everything but the standard streams closes on exec, the error pipe included.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        int err = 0;
        if (user && (setgroups(user->groups.size(), user->groups.data()) != 0 ||
                     setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
            err = errno;
        }
        if (err == 0 && !cwd.empty() && chdir(cwd.c_str()) != 0)
            err = errno;
        if (err == 0) {
            if (programFd >= 0) {
                // Kept open across exec: a script's interpreter reads the script through it.
                fcntl(programFd, F_SETFD, 0);
                fexecve(programFd, argvp.data(), envp.data());
            } else if (options.searchPath) {
                execvpe(argv[0].c_str(), argvp.data(), envp.data());
            } else {
                execve(argv[0].c_str(), argvp.data(), envp.data());
            }
            err = errno;
        }
        ssize_t ignored = write(pipefd[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(pipefd[1]);
    int childErr = 0;
    ssize_t n;
    do {
        n = read(pipefd[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    if (n == sizeof childErr) {
        Wait(pid);
        errno = childErr;
        return std::nullopt;
    }
    return pid;
}

}  // namespace

std::optional<int> Spawn(const std::wstring& program, const std::vector<std::wstring>& args,
                         const SpawnOptions& options) {
    return SpawnProgram(program, -1, args, options);
}

std::optional<int> Spawn(const ProgramFile& program, const std::vector<std::wstring>& args,
                         const SpawnOptions& options) {
    if (!program.IsOpen()) {
        errno = EBADF;
        return std::nullopt;
    }
    SpawnOptions exact = options;
    exact.searchPath = false;
    return SpawnProgram(program.Path(), program.Descriptor(), args, exact);
}

ProgramFile::ProgramFile(const std::wstring& path) : path_(path) {
    // Non-blocking, so that a FIFO put in the file's place cannot stall the open; the
    // check that follows refuses anything but a regular file.
    fd_ = ::open(pathconv::ToNative(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

ProgramFile::~ProgramFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool MakeExecutable(const ProgramFile& file) {
    struct stat st {};
    if (!file.IsOpen() || fstat(file.Descriptor(), &st) != 0)
        return false;
    if ((st.st_mode & S_IXUSR) != 0)
        return true;
    return fchmod(file.Descriptor(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

bool MakeExecutable(const std::wstring& path) {
    const std::string native = pathconv::ToNative(path);
    struct stat st {};
    if (stat(native.c_str(), &st) != 0)
        return false;
    if ((st.st_mode & S_IXUSR) != 0)
        return true;
    return chmod(native.c_str(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

std::optional<int> Wait(int pid) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid)
        return std::nullopt;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A signal is reported as 128 plus its number, as shells do: SIGKILL (9) gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return status;
}

}  // namespace process

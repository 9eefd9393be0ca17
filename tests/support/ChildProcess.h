// Child processes and a private X server for the tests that drive a real window: a child
// is killed when its object goes, and the X server picks a free display itself.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

inline bool OnPath(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with extra environment entries (each replacing the inherited entry of
// its name); killed when the object goes. `out` takes its stdout and stderr; `extraFd`
// becomes its fd 3.
class Child {
public:
    Child(std::vector<std::string> argv, std::vector<std::string> extraEnv,
          const std::filesystem::path& out, int extraFd = -1) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            bool replaced = false;
            for (const auto& x : extraEnv) {
                if (std::strncmp(*e, x.c_str(), x.find('=') + 1) == 0) {
                    replaced = true;
                }
            }
            if (!replaced) {
                env.emplace_back(*e);
            }
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char*> args, envp;
        for (auto& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!out.empty()) {
            posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0644);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
        }
        if (extraFd >= 0) {
            posix_spawn_file_actions_adddup2(&fa, extraFd, 3);
        }
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    [[nodiscard]] bool Started() const { return pid_ > 0; }
    [[nodiscard]] pid_t Pid() const { return pid_; }
    // The exit status, or -1 when it is still running after timeout (0: a single look).
    int Wait(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (exited_) {
                return status_;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

inline std::string Shell(const std::string& display, const std::string& command) {
    // Bounded: a tool that waits for a window which never comes must not hang the test.
    std::string full = "DISPLAY=" + display + " timeout 30 " + command + " 2>/dev/null";
    std::string out;
    if (FILE* p = popen(full.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) {
            out += buf;
        }
        pclose(p);
    }
    return out;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Starts Xvfb with a 1280x800 screen into `server`, its output in `log`. The display it
// chose (":N"), or "" when it did not start.
inline std::string StartXvfb(std::unique_ptr<Child>& server, const std::filesystem::path& log) {
    int fds[2];
    if (pipe(fds) != 0) {
        return "";
    }
    server =
        std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                         "1280x800x24", "-nolisten", "tcp"},
                                std::vector<std::string>{}, log, fds[1]);
    close(fds[1]);
    std::string number;
    char ch;
    while (server->Started() && read(fds[0], &ch, 1) == 1 && ch != '\n') {
        number += ch;
    }
    close(fds[0]);
    return number.empty() ? "" : ":" + number;
}

// Whether a window manager has claimed `display` within the time.
inline bool WaitForWindowManager(const std::string& display, std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
            return Shell(display, "xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                   std::string::npos;
        },
        timeout);
}

}  // namespace testsupport

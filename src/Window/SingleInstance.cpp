#include "Window/SingleInstance.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "Window/WindowLog.h"
#include "platform/os/Process.h"
#include "platform/os/Utf8.h"

namespace {

// A request is at most this long: a 4-byte length, then the title in UTF-8.
constexpr std::size_t kMaxTitleBytes = 4096;

// Depends on nothing but the bytes, so separate processes get the same value for the same name. An
// empty text gives the start value.
std::uint64_t Fnv1a(const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string Hex(std::uint64_t v) {
    // Sixteen digits and the final zero. Padding keeps the length fixed: 1 becomes
    // 0000000000000001.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The readable part of a name in a file name: letters, digits, '.', '-' and '_'.
std::string Readable(const std::string& text) {
    // Works on UTF-8 bytes, so a two-byte letter becomes two underscores, and different names can
    // give the same text. The hash placed beside it in both names tells them apart.
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= 48) {
            break;
        }
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
    }
    return out;
}

// A socket address for `path`; false when the path does not fit one.
bool SocketAddress(const std::string& path, sockaddr_un* addr, socklen_t* length) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr->sun_path))
        return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// A folder that is this user's alone: a folder, owned by the effective user, that nobody
// else may write into.
bool IsOwnFolder(const std::string& path, bool followLink) {
    struct stat st {};
    const int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Makes `path` (mode 0700) when missing; true when it is then this user's own.
bool MakeOwnFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    if (!IsOwnFolder(path, false))
        return false;
    // A folder of ours left readable by others: the lock is nobody else's business.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), 0700);
    return true;
}

std::string HomeFolder() {
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    // Split into whole seconds and the rest in microseconds: 1500 ms gives 1 and 500000. The limit
    // holds for each single send or receive, not for the whole exchange.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // send may take only a part, hence the loop. Without MSG_NOSIGNAL, writing to a peer that
        // has closed would raise SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed before all bytes came; a negative value includes a timeout
        // set by SetTimeouts. Either way the data is incomplete.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Whether a connected peer may ask: this user, root, or the desktop user who started
// this process elevated.
bool PeerAllowed(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials for the connection; the peer does not send them.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    if (cred.uid == geteuid() || cred.uid == 0) {
        return true;
    }
    std::optional<unsigned> desktop = process::DesktopUserId();
    return desktop && *desktop == cred.uid;
}

void ServeOne(int fd, const std::function<bool(const std::wstring&)>& present) {
    // Clients are served one after another on a single thread, so the limit is set before the
    // first read: a client that sends nothing must not hold up the next.
    SetTimeouts(fd, std::chrono::seconds(5));
    if (!PeerAllowed(fd)) {
        return;
    }
    std::uint32_t length = 0;
    // The length is checked before memory is taken for it. Zero is allowed and passes an empty
    // title to present.
    if (!ReadAll(fd, &length, sizeof length) || length > kMaxTitleBytes) {
        return;
    }
    std::string title(length, '\0');
    if (length > 0 && !ReadAll(fd, title.data(), length)) {
        return;
    }
    char answer = present(utf8::Decode(title)) ? '1' : '0';
    WriteAll(fd, &answer, 1);
}

}  // namespace

std::string InstanceFolder() {
    // Run as root the downloader installs for the whole machine: one lock for all of its
    // root copies, in a folder no other user can enter.
    if (geteuid() == 0 && MakeOwnFolder("/run/norvane"))
        return "/run/norvane";
    if (geteuid() != 0) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && runtime[0] == '/' && IsOwnFolder(runtime, true))
            return runtime;
    }
    // The home is the user's own, as the password database names it for the effective
    // user (a HOME kept through sudo would name another's).
    const std::string home = HomeFolder();
    if (home.empty())
        return {};
    const std::string cache = home + "/.cache";
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    const std::string folder = cache + "/norvane";
    return MakeOwnFolder(folder) ? folder : std::string();
}

std::string InstanceLockPath(const std::wstring& name) {
    const std::string folder = InstanceFolder();
    if (folder.empty())
        return {};
    std::string n = utf8::Encode(name);
    return folder + "/norvane-instance-" + Readable(n) + "-" + Hex(Fnv1a(n)) + ".lock";
}

std::string InstanceSocketPath(const std::wstring& name) {
    const std::string folder = InstanceFolder();
    if (folder.empty())
        return {};
    std::string path = folder + "/norvane-instance-" + Hex(Fnv1a(utf8::Encode(name))) + ".sock";
    sockaddr_un addr{};
    socklen_t len = 0;
    return SocketAddress(path, &addr, &len) ? path : std::string();
}

CInstanceMutex::CInstanceMutex(const std::wstring& name) : socketPath_(InstanceSocketPath(name)) {
    const std::string path = InstanceLockPath(name);
    if (path.empty()) {
        WND_LOGA("CInstanceMutex", "no folder of this user's own for the single-instance lock");
        return;
    }
    // In a folder of this user's own, never followed through a link.
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        const int err = errno;
        WND_LOGA("CInstanceMutex", "cannot open the single-instance lock %s: %s", path.c_str(),
                 std::strerror(err));
        return;
    }
    int rc;
    do {
        rc = ::flock(lockFd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        alreadyExists_ = errno == EWOULDBLOCK;
        if (!alreadyExists_) {
            ::close(lockFd_);
            lockFd_ = -1;
        }
    }
}

CInstanceMutex::~CInstanceMutex() {
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RDWR);
    }
    if (server_.joinable()) {
        server_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());  // still ours: the lock is held until below
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

bool CInstanceMutex::Serve(std::function<bool(const std::wstring& title)> present) {
    if (lockFd_ < 0 || alreadyExists_ || listenFd_ >= 0) {
        return false;
    }
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!SocketAddress(socketPath_, &addr, &len)) {
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A socket file left by an owner that died; the lock says none runs now.
    ::unlink(socketPath_.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    server_ = std::thread([fd, present = std::move(present)] {
        for (;;) {
            int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;  // shut down
            }
            ServeOne(client, present);
            ::close(client);
        }
    });
    return true;
}

bool PresentInstanceWindow(const std::wstring& name, const std::wstring& title) {
    std::string request = utf8::Encode(title);
    if (request.size() > kMaxTitleBytes) {
        request.resize(kMaxTitleBytes);
    }
    sockaddr_un addr{};
    socklen_t len = 0;
    if (!SocketAddress(InstanceSocketPath(name), &addr, &len)) {
        return false;
    }
    // The owner takes the lock a moment before it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            // The owner answers once its user-interface thread has looked for the window.
            SetTimeouts(fd, std::chrono::seconds(10));
            auto length = static_cast<std::uint32_t>(request.size());
            char answer = '0';
            bool ok = WriteAll(fd, &length, sizeof length) &&
                      WriteAll(fd, request.data(), request.size()) && ReadAll(fd, &answer, 1);
            ::close(fd);
            return ok && answer == '1';
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(50 * 1000);
    }
}

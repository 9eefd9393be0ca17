/*
 * Makes the first process with a given name the owner of a lock, and lets later ones send that
 * owner a window title over a socket. The lock alone decides who owns the name; the socket only
 * carries requests, so Serve refuses to start without the lock. A request is a 4-byte length in
 * the machine's own byte order and then the title, and the answer is one character, '1' when the
 * window was found. Lock path and socket name are both computed from the name, so both sides must
 * pass exactly the same one.
 */
#include "Window/SingleInstance.h"

#include <fcntl.h>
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
#include <cstring>
#include <optional>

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

sockaddr_un AbstractAddress(const std::string& name, socklen_t* length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace, which needs no file and goes with
    // the process.
    std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    // The name has no final zero, so the returned length must count exactly the bytes used: "abc"
    // counts the family field, the leading zero and 3 bytes. Names from InstanceSocketName have at
    // most 17 + 16 + 1 + 48 = 82 bytes and are not cut.
    std::memcpy(addr.sun_path + 1, name.data(), n);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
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

std::string InstanceLockPath(const std::wstring& name) {
    std::string n = utf8::Encode(name);
    return "/tmp/norvane-instance-" + Readable(n) + "-" + Hex(Fnv1a(n)) + ".lock";
}

std::string InstanceSocketName(const std::wstring& name) {
    std::string n = utf8::Encode(name);
    return "norvane-instance/" + Hex(Fnv1a(n)) + "/" + Readable(n);
}

CInstanceMutex::CInstanceMutex(const std::wstring& name) : socketName_(InstanceSocketName(name)) {
    std::string path = InstanceLockPath(name);
    // Shared by every user of the machine, as a session's named objects are: made
    // readable and writable for all, never followed through a link.
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (lockFd_ >= 0) {
        // The umask may have reduced the mode given to open: with 022 the new file would be 0644.
        fchmod(lockFd_, 0666);
    } else {
        // Another user's file in a sticky folder may refuse O_CREAT; a lock needs no
        // write access.
        lockFd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (lockFd_ < 0) {
        return;
    }
    int rc;
    do {
        rc = ::flock(lockFd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // A lock held elsewhere keeps the descriptor open, so IsValid and AlreadyExists are both
        // true. After another error the descriptor is closed and IsValid turns false.
        alreadyExists_ = errno == EWOULDBLOCK;
        if (!alreadyExists_) {
            ::close(lockFd_);
            lockFd_ = -1;
        }
    }
}

CInstanceMutex::~CInstanceMutex() {
    // The order matters: shutdown wakes the thread blocked in accept4, join waits for a request in
    // progress, and only then is the descriptor closed, so its number cannot be reused while the
    // thread still works with it.
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RDWR);
    }
    if (server_.joinable()) {
        server_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
    }
    // Closing the descriptor gives up the lock; the file itself stays in place.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

bool CInstanceMutex::Serve(std::function<bool(const std::wstring& title)> present) {
    // Only the lock's owner may listen, and only once per object.
    if (lockFd_ < 0 || alreadyExists_ || listenFd_ >= 0) {
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    socklen_t len = 0;
    sockaddr_un addr = AbstractAddress(socketName_, &len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    // Set only after bind and listen succeeded, since the destructor takes it as the sign of a
    // running server.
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
        // Cut to the owner's limit, because ServeOne closes a longer request without an answer.
        request.resize(kMaxTitleBytes);
    }
    socklen_t len = 0;
    sockaddr_un addr = AbstractAddress(InstanceSocketName(name), &len);
    // The owner takes the lock a moment before it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        // Each try gets a new socket, as the state of one whose connect failed is unspecified. The
        // deadline is tested after the try, so at least one is made.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            // The owner answers once its user-interface thread has looked for the window.
            SetTimeouts(fd, std::chrono::seconds(10));
            auto length = static_cast<std::uint32_t>(request.size());
            char answer = '0';
            // When the owner refuses the request it closes without answering; ReadAll then fails
            // and the result is false.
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

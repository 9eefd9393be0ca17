// The single-instance rule: a named mutex, held by the first instance for its whole run,
// and the request by which a later instance asks the first one to bring its window to
// the front.
//
// The mutex is an exclusive flock on a lock file named after the mutex name, in a folder
// that only this user can write: $XDG_RUNTIME_DIR, else ~/.cache/norvane (mode 0700); run
// as root (a system-wide install), /run/norvane (mode 0700), which only root can enter.
// So, as a session's named mutex, it is shared by this user's copies and by no other
// user's. Beside it the owner listens on a Unix socket, where later instances send the
// title of the window to present. Only peers of the same user (or root, or the desktop
// user of an elevated owner) are served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

class CInstanceMutex {
public:
    // Creates the mutex or finds it taken.
    explicit CInstanceMutex(const std::wstring& name);
    ~CInstanceMutex();
    CInstanceMutex(const CInstanceMutex&) = delete;
    CInstanceMutex& operator=(const CInstanceMutex&) = delete;

    // The mutex could be made at all (the lock file opened).
    [[nodiscard]] bool IsValid() const { return lockFd_ >= 0; }
    // Another process owns it.
    [[nodiscard]] bool AlreadyExists() const { return alreadyExists_; }

    // Owner only: answers later instances' requests on a thread of its own. present runs
    // there with the requested title and says whether a window was found.
    bool Serve(std::function<bool(const std::wstring& title)> present);

private:
    int lockFd_ = -1;
    int listenFd_ = -1;
    bool alreadyExists_ = false;
    std::string socketPath_;
    std::thread server_;
};

// Asks the owner of the mutex `name` to present its window titled `title`. True when the
// owner answered that it found the window.
bool PresentInstanceWindow(const std::wstring& name, const std::wstring& title);

// The folder of the lock and the socket (made when missing); empty when there is no
// folder of this user's own to be had.
std::string InstanceFolder();
// The lock file's path and the socket's path for a mutex name; empty without a folder, and
// the socket's also when its path is too long for a socket address.
std::string InstanceLockPath(const std::wstring& name);
std::string InstanceSocketPath(const std::wstring& name);

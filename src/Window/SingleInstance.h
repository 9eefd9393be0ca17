// The single-instance rule: a named mutex, held by the first instance for its whole run,
// and the request by which a later instance asks the first one to bring its window to
// the front.
//
// The mutex is an exclusive flock on a lock file named after the mutex name; beside it
// the owner listens on an abstract Unix socket of the same name, where later instances
// send the title of the window to present. Only peers of the same user (or root, or the
// desktop user of an elevated owner) are served.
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
    std::string socketName_;
    std::thread server_;
};

// Asks the owner of the mutex `name` to present its window titled `title`. True when the
// owner answered that it found the window.
bool PresentInstanceWindow(const std::wstring& name, const std::wstring& title);

// The lock file's path and the socket's abstract name for a mutex name.
std::string InstanceLockPath(const std::wstring& name);
std::string InstanceSocketName(const std::wstring& name);

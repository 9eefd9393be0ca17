#include "Window/SingleInstance.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

// Two users who are not root and not each other.
constexpr uid_t kUserA = 65534;
constexpr uid_t kUserB = 65533;

// A process of its own: as `uid` (when not -1) with `runtime` as its XDG_RUNTIME_DIR (unset
// when empty), running `body`, whose result is the exit code. `ready` is written once
// `body` has said so through the given function, and the process then waits until the
// test closes `release`.
class Peer {
public:
    Peer(uid_t uid, const std::string& runtime,
         std::function<int(const std::function<void()>&)> body) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            if (uid != static_cast<uid_t>(-1) &&
                (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                 setresuid(uid, uid, uid) != 0))
                _exit(90);
            if (runtime.empty())
                unsetenv("XDG_RUNTIME_DIR");
            else
                setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            const int code = body([&] {
                (void)!write(ready[1], "r", 1);
                char byte;
                (void)!read(release[0], &byte, 1);  // until the test lets go
            });
            _exit(code);
        }
        close(ready[1]);
        close(release[0]);
        ready_ = ready[0];
        release_ = release[1];
    }
    ~Peer() { Finish(); }

    // Waits until the body said it is ready; false when it ended first.
    bool WaitReady() {
        char byte;
        return read(ready_, &byte, 1) == 1;
    }
    // Lets the body go on and returns its exit code.
    int Finish() {
        if (release_ >= 0) {
            close(release_);
            release_ = -1;
        }
        if (ready_ >= 0) {
            close(ready_);
            ready_ = -1;
        }
        if (pid_ <= 0)
            return -1;
        int status = 0;
        const pid_t r = waitpid(pid_, &status, 0);
        pid_ = -1;
        return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int release_ = -1;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "other users are needed, which only root can become";
        char tmpl[] = "/tmp/norvane-instance-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        name_ = L"Norvane Test " + std::to_wstring(getpid()) + L" " +
                std::to_wstring(reinterpret_cast<std::uintptr_t>(this) & 0xffff);
    }
    void TearDown() override {
        if (geteuid() != 0)
            return;
        // The root lock lives where the system's does: take this test's files away.
        ::unlink(InstanceLockPath(name_).c_str());
        ::unlink(InstanceSocketPath(name_).c_str());
        fs::remove_all(dir_);
    }

    // A runtime folder of `uid`'s own, mode 0700.
    std::string RuntimeOf(uid_t uid, const char* name) {
        const fs::path p = dir_ / name;
        fs::create_directory(p);
        EXPECT_EQ(chown(p.c_str(), uid, uid), 0);
        EXPECT_EQ(chmod(p.c_str(), 0700), 0);
        return p.string();
    }

    fs::path dir_;
    std::wstring name_;
};

// Exit codes of a peer that tries the mutex: 10 it owns it, 11 another owns it, 12 it could
// not be made at all.
int TryMutex(const std::wstring& name) {
    CInstanceMutex mutex(name);
    if (!mutex.IsValid())
        return 12;
    return mutex.AlreadyExists() ? 11 : 10;
}

}  // namespace

// The lock of one user's copy stops that user's second copy only: another user starts as
// if nothing ran, and so does root, whose lock is its own.
TEST_F(SingleInstanceTest, TheLockIsPerUser) {
    const std::string runtimeA = RuntimeOf(kUserA, "a");
    Peer holder(kUserA, runtimeA, [&](const std::function<void()>& ready) {
        CInstanceMutex mutex(name_);
        if (!mutex.IsValid() || mutex.AlreadyExists())
            return 1;
        ready();
        return 0;
    });
    ASSERT_TRUE(holder.WaitReady());

    struct Case {
        const char* who;
        uid_t uid;
        std::string runtime;
        int expected;
    };
    const Case cases[] = {
        {"the same user again", kUserA, runtimeA, 11},
        {"another user", kUserB, RuntimeOf(kUserB, "b"), 10},
        {"root", static_cast<uid_t>(-1), "", 10},
    };
    for (const Case& c : cases) {
        Peer second(c.uid, c.runtime,
                    [&](const std::function<void()>&) { return TryMutex(name_); });
        EXPECT_EQ(second.Finish(), c.expected) << c.who;
    }
    EXPECT_EQ(holder.Finish(), 0);
    // Once the holder is gone, its user starts again.
    Peer again(kUserA, runtimeA, [&](const std::function<void()>&) { return TryMutex(name_); });
    EXPECT_EQ(again.Finish(), 10);
}

// Root's lock sits in a folder that only root can enter: no other user can take it (or
// plant a file in its place), and root's second copy sees the first.
TEST_F(SingleInstanceTest, RootsLockIsOneOnlyRootCanTake) {
    const std::string rootLock = InstanceLockPath(name_);
    ASSERT_EQ(rootLock.rfind("/run/norvane/", 0), 0u) << rootLock;
    struct stat st {};
    ASSERT_EQ(stat("/run/norvane", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    Peer intruder(kUserA, "", [&](const std::function<void()>& ready) {
        const int fd = open(rootLock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            return 1;
        ready();
        return errno == EACCES ? 0 : 2;
    });
    ASSERT_TRUE(intruder.WaitReady());
    EXPECT_EQ(TryMutex(name_), 10);
    EXPECT_EQ(intruder.Finish(), 0);

    Peer first(static_cast<uid_t>(-1), "", [&](const std::function<void()>& ready) {
        CInstanceMutex mutex(name_);
        if (!mutex.IsValid() || mutex.AlreadyExists())
            return 1;
        ready();
        return 0;
    });
    ASSERT_TRUE(first.WaitReady());
    EXPECT_EQ(TryMutex(name_), 11);
    EXPECT_EQ(first.Finish(), 0);
}

// A runtime folder that is not the user's own, or that others may write into, is not
// used: the lock goes to the user's home instead (none for this user, who has no home).
TEST_F(SingleInstanceTest, ARuntimeFolderNotOfTheUsersOwnIsNotUsed) {
    const std::string others = RuntimeOf(kUserB, "others");
    const std::string open = RuntimeOf(kUserA, "open");
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    const std::string own = RuntimeOf(kUserA, "own");
    struct Case {
        const char* what;
        std::string runtime;
        std::string folder;
    };
    const Case cases[] = {
        {"another user's", others, ""},
        {"writable by all", open, ""},
        {"the user's own", own, own},
    };
    for (const Case& c : cases) {
        Peer peer(kUserA, c.runtime, [&](const std::function<void()>&) {
            return InstanceFolder() == c.folder ? 0 : 1;
        });
        EXPECT_EQ(peer.Finish(), 0) << c.what;
    }
}

// The first copy answers its user's later copy; another user's copy cannot reach it.
TEST_F(SingleInstanceTest, OnlyTheSameUsersCopyIsAnswered) {
    const std::string runtimeA = RuntimeOf(kUserA, "a");
    Peer owner(kUserA, runtimeA, [&](const std::function<void()>& ready) {
        CInstanceMutex mutex(name_);
        if (!mutex.IsValid() || mutex.AlreadyExists() ||
            !mutex.Serve([](const std::wstring& title) { return title == L"Setup"; }))
            return 1;
        ready();
        return 0;
    });
    ASSERT_TRUE(owner.WaitReady());
    struct Case {
        const char* who;
        uid_t uid;
        std::string runtime;
        std::wstring title;
        int expected;  // 0 answered yes, 1 not
    };
    const Case cases[] = {
        {"the same user", kUserA, runtimeA, L"Setup", 0},
        {"the same user, another title", kUserA, runtimeA, L"Other", 1},
        {"another user", kUserB, RuntimeOf(kUserB, "b"), L"Setup", 1},
        {"another user pointing at the owner's folder", kUserB, runtimeA, L"Setup", 1},
    };
    for (const Case& c : cases) {
        Peer asker(c.uid, c.runtime, [&](const std::function<void()>&) {
            return PresentInstanceWindow(name_, c.title) ? 0 : 1;
        });
        EXPECT_EQ(asker.Finish(), c.expected) << c.who;
    }
    EXPECT_EQ(owner.Finish(), 0);
}

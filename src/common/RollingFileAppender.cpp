#include "common/RollingFileAppender.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os/Utf8.h"

WideRollingFileAppender::WideRollingFileAppender(const std::string& name, const std::wstring& path,
                                                 std::size_t maxFileSize, unsigned maxBackupIndex,
                                                 bool append, unsigned mode)
    : log4cpp::LayoutAppender(name),
      path_(pathconv::ToNative(path)),
      maxFileSize_(maxFileSize),
      maxBackupIndex_(maxBackupIndex),
      flags_(O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC)),
      mode_(mode) {
    fd_ = ::open(path_.c_str(), flags_, mode_);
}

WideRollingFileAppender::~WideRollingFileAppender() {
    close();
}

bool WideRollingFileAppender::reopen() {
    close();
    fd_ = ::open(path_.c_str(), flags_, mode_);
    return fd_ >= 0;
}

void WideRollingFileAppender::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the file as closed, so that a second close, such as the destructor's, does
        // nothing.
        fd_ = -1;
    }
}

void WideRollingFileAppender::_append(const log4cpp::LoggingEvent& event) {
    if (fd_ < 0)
        return;
    // One write of the whole record, so that records never interleave in the file.
    std::string record = _getLayout().format(event);
    ssize_t n;
    do {
        n = ::write(fd_, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return;
    if (!IsThePath(st)) {
        // Another process rolled this file away: rolling it again would delete the backup
        // that holds its records and ours.
        OpenPath();
        return;
    }
    if (static_cast<std::size_t>(st.st_size) >= maxFileSize_)
        RollOver();
}

bool WideRollingFileAppender::IsThePath(const struct stat& open) const {
    struct stat named {};
    return ::stat(path_.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

void WideRollingFileAppender::OpenPath() {
    close();
    // Never truncating: another writer may have started the file already.
    fd_ = ::open(path_.c_str(), flags_ & ~O_TRUNC, mode_);
}

void WideRollingFileAppender::RollOver() {
    // Held across the decision and the renames: of two writers that both saw the file
    // full, the second finds it rolled already.
    // Mode 0600: a lock that another user could open, they could hold forever.
    const std::string lockPath = path_ + ".lock";
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock >= 0) {
        while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !IsThePath(st)) {
        OpenPath();
    } else {
        close();
        if (maxBackupIndex_ > 0) {
            std::string oldest = path_ + "." + std::to_string(maxBackupIndex_);
            std::remove(oldest.c_str());
            for (unsigned i = maxBackupIndex_; i > 1; --i) {
                std::string from = path_ + "." + std::to_string(i - 1);
                std::string to = path_ + "." + std::to_string(i);
                std::rename(from.c_str(), to.c_str());
            }
            std::rename(path_.c_str(), (path_ + ".1").c_str());
        }
        OpenPath();
    }
    if (lock >= 0)
        ::close(lock);  // releases the flock
}

/*
 * Writes log records straight to a file descriptor and starts a new file once the current one
 * reaches the size limit. The size is checked after the write, so the record that reaches the
 * limit stays in the old file, which becomes the first backup when backups are kept. The methods
 * share one descriptor, where -1 means closed.
 */
#include "common/RollingFileAppender.h"

#include <fcntl.h>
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
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= 0 && static_cast<std::size_t>(end) >= maxFileSize_)
        RollOver();
}

void WideRollingFileAppender::RollOver() {
    close();
    if (maxBackupIndex_ > 0) {
        std::string oldest = path_ + "." + std::to_string(maxBackupIndex_);
        std::remove(oldest.c_str());
        // Works from the highest number down so that the target name is already free: with a limit
        // of 3, .3 was removed, .2 becomes .3, then .1 becomes .2, which frees .1 for the live
        // file.
        for (unsigned i = maxBackupIndex_; i > 1; --i) {
            std::string from = path_ + "." + std::to_string(i - 1);
            std::string to = path_ + "." + std::to_string(i);
            std::rename(from.c_str(), to.c_str());
        }
        std::rename(path_.c_str(), (path_ + ".1").c_str());
    }
    fd_ = ::open(path_.c_str(), flags_, mode_);
}

// A rolling file appender that takes its path as wide text, for log4cpp's categories.
//
// Several processes may write one log (a second copy of the downloader, an installer's
// own start): the roll is made under an flock on a lock file beside the log (its name
// followed by ".lock"), and a writer whose open file is no longer the one at the log's
// path (another writer rolled it away) opens the path again instead of rolling.
#pragma once

#include <sys/stat.h>
#include <log4cpp/LayoutAppender.hh>

#include <string>

class WideRollingFileAppender : public log4cpp::LayoutAppender {
public:
    // Opens the file at once (write only, create, append unless `append` is false, `mode`);
    // when it cannot be opened, records are dropped silently.
    WideRollingFileAppender(const std::string& name, const std::wstring& path,
                            std::size_t maxFileSize, unsigned maxBackupIndex, bool append,
                            unsigned mode);
    ~WideRollingFileAppender() override;

    bool reopen() override;
    void close() override;

protected:
    void _append(const log4cpp::LoggingEvent& event) override;

private:
    void RollOver();
    // The open file (its fstat) is still the one at the log's path.
    bool IsThePath(const struct stat& open) const;
    void OpenPath();

    std::string path_;  // converted once
    std::size_t maxFileSize_;
    unsigned maxBackupIndex_;
    int flags_;
    unsigned mode_;
    int fd_ = -1;
};

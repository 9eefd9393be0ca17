// A rolling file appender that takes its path as wide text, for log4cpp's categories.
#pragma once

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

    std::string path_;  // converted once
    std::size_t maxFileSize_;
    unsigned maxBackupIndex_;
    int flags_;
    unsigned mode_;
    int fd_ = -1;
};

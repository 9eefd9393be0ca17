#include "common/Log.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/LogSupport.h"
#include "common/RollingFileAppender.h"
#include "common/StringConvert.h"
#include "platform/os/CodePage.h"

namespace {

// 10 MiB, that is 10 * 1024 * 1024 bytes.
constexpr std::size_t kMaxLogFileSize = 10485760;
constexpr unsigned kLogBackups = 1;
constexpr unsigned kLogFileMode = 0644;
constexpr const char* kConversionPattern = "%d %m%n ";
constexpr const char* kFaultTextA = "***Fatal Error Check,Please Fix it!***";
constexpr const wchar_t* kFaultTextW = L"***Fatal Error Check,Please Fix it!***";

// Guards the test for the log appender together with the creation of a default log.
// InitLog takes it as well, so a placement racing the first record cannot add two.
std::recursive_mutex& LogLock() {
    // Recursive because WriteLog holds it while calling InitLog, which locks it again. As a local
    // static it is built on first use, so logging also works during static initialisation.
    static std::recursive_mutex lock;
    return lock;
}

// A formatting fault: the caller's format could not be formatted.
struct FormatFault {};

// Formats twice: once to count, once to write. For "%d" with 42 the count is 2, the buffer gets 3
// bytes for the closing NUL, and the string is cut back to 2.
std::string VFormatA(const char* format, va_list args) {
    va_list counting;
    // The counting pass uses up its argument list, so it works on a copy and leaves `args` for the
    // second pass.
    va_copy(counting, args);
    int n = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    if (n < 0)
        throw FormatFault{};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    if (std::vsnprintf(out.data(), out.size(), format, args) < 0)
        throw FormatFault{};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::wstring VFormatW(const wchar_t* format, va_list args) {
    // vswprintf cannot count, so the buffer grows until the record fits. A short buffer
    // leaves errno alone, while an argument that cannot be converted sets EILSEQ: that
    // record is a fault at once, and no record is let past a sane size.
    constexpr std::size_t kLimit = std::size_t{1} << 20;
    for (std::size_t size = 512;; size = std::min(size * 4, kLimit)) {
        std::wstring out(size, L'\0');
        va_list attempt;
        va_copy(attempt, args);
        errno = 0;
        int n = std::vswprintf(out.data(), out.size(), format, attempt);
        const int err = errno;
        va_end(attempt);
        if (n >= 0) {
            out.resize(static_cast<std::size_t>(n));
            return out;
        }
        if (err == EILSEQ || size == kLimit)
            break;
    }
    throw FormatFault{};
}

std::string FileNameOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::wstring FileNameOf(const std::wstring& path) {
    auto slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Takes over a newly allocated appender: the root category owns it from addAppender on, and the
// appender owns its layout. DEBUG priority lets all four levels of WriteLog through.
void ApplyLogLayout(log4cpp::Appender* appender) {
    if (appender == nullptr)
        return;
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern(kConversionPattern);
    appender->setLayout(layout);
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.addAppender(appender);
    root.setPriority(log4cpp::Priority::DEBUG);
}

void WriteLog(int level, const std::string& text) {
    const std::string base = GetExeBaseName();
    {
        std::lock_guard<std::recursive_mutex> lock(LogLock());
        if (log4cpp::Category::getRoot().getAppender(base) == nullptr) {
            try {
                InitLog(nullptr, nullptr);
            } catch (...) {
                // A log that cannot be placed drops its records.
            }
        }
    }
    if (text.empty())
        return;
    log4cpp::Category& root = log4cpp::Category::getRoot();
    // A code-page setting that could not be used, said once; the kit below cannot log.
    for (const std::string& notice : codepage::TakeNotices())
        root.info(notice);
    switch (level) {
        case 0:
            root.debug(text);
            break;
        case 1:
            root.info(text);
            break;
        case 2:
            root.warn(text);
            break;
        case 3:
            root.error(text);
            break;
        default:
            break;
    }
}

// Only the fault record carries file, line and function, as in "[Log.cpp:12][Name] text"; an
// ordinary record drops them and holds the message alone.
void LogFormatA(bool forcePrefix, const char* function, const char* file, int line, int level,
                const std::string& message) {
    std::string record;
    if (forcePrefix) {
        char head[64];
        std::snprintf(head, sizeof head, ":%d][", line);
        record = "[" + FileNameOf(std::string(file ? file : "")) + head +
                 (function ? function : "") + "] " + message;
    } else {
        // Cuts at an embedded NUL, which "%c" with 0 can produce; without one, find gives npos and
        // the whole message is kept.
        record = message.substr(0, message.find('\0'));
    }
    WriteLog(level, record);
}

void LogFormatW(bool forcePrefix, const wchar_t* function, const wchar_t* file, int line, int level,
                const std::wstring& message) {
    std::wstring record;
    if (forcePrefix) {
        record = L"[" + FileNameOf(std::wstring(file ? file : L"")) + L":" + std::to_wstring(line) +
                 L"][" + (function ? function : L"") + L"] " + message;
    } else {
        record = message.substr(0, message.find(L'\0'));
    }
    WriteLog(level, WideToOem(record));
}

}  // namespace

void InitLog(const wchar_t* fileName, const wchar_t* folder) {
    std::lock_guard<std::recursive_mutex> lock(LogLock());
    const std::string base = GetExeBaseName();
    // Later calls have no effect, even with another folder, and a default log already placed by
    // WriteLog counts as the first.
    if (log4cpp::Category::getRoot().getAppender(base) != nullptr)
        return;
    std::wstring dir = (folder != nullptr && *folder != L'\0') ? folder : GetModuleDir() + L"/Log";
    // The folder has to exist before the appender opens its file in it.
    CreateDirectoryTree(dir);
    std::wstring name =
        (fileName != nullptr && *fileName != L'\0') ? fileName : AnsiToWide(base) + L".log";
    std::wstring path = dir + L"/" + name;
    ApplyLogLayout(
        new WideRollingFileAppender(base, path, kMaxLogFileSize, kLogBackups, true, kLogFileMode));
}

void LogPrintfA(const char* function, const char* file, int line, int level, const char* format,
                ...) {
    if (format == nullptr || *format == '\0')
        return;
    try {
        va_list args;
        va_start(args, format);
        std::string message;
        // The inner try makes sure va_end runs before an exception leaves the block that holds
        // `args`.
        try {
            message = VFormatA(format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        LogFormatA(false, function, file, line, level, message);
        return;
    } catch (...) {
    }
    try {
        LogFormatA(true, function, file, line, level, kFaultTextA);
    } catch (...) {
        // Not even the fault record could be written; a log call never raises.
    }
}

// Works like LogPrintfA, but the declaration has no format attribute, so the compiler does not
// check the arguments. A wide string needs %ls here; %s takes a char string.
void LogPrintfW(const wchar_t* function, const wchar_t* file, int line, int level,
                const wchar_t* format, ...) {
    if (format == nullptr || *format == L'\0')
        return;
    try {
        va_list args;
        va_start(args, format);
        std::wstring message;
        try {
            message = VFormatW(format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        LogFormatW(false, function, file, line, level, message);
        return;
    } catch (...) {
    }
    try {
        LogFormatW(true, function, file, line, level, kFaultTextW);
    } catch (...) {
    }
}

void ShowApiError(const char* apiName, std::uint32_t errorCode, msgtable::Module messageModule,
                  const char* callerName) {
    // A code without a message text is still logged, with an empty text.
    std::string text = msgtable::Format(messageModule, errorCode).value_or("");
    const int threadId = static_cast<int>(syscall(SYS_gettid));
    // Printed as signed, so a code of 0x80070005 appears as -2147024891.
    const int code = static_cast<int>(errorCode);
    if (callerName != nullptr) {
        LogPrintfA("ShowApiError", __FILE__, __LINE__, 1, "[Thread][%d] [%s]call %s fail %d, %s\n",
                   threadId, callerName, apiName ? apiName : "", code, text.c_str());
    } else {
        LogPrintfA("ShowApiError", __FILE__, __LINE__, 1, "[Thread][%d] call %s fail %d, %s\n",
                   threadId, apiName ? apiName : "", code, text.c_str());
    }
}

// The rolling log: the program's only diagnostic output.
#pragma once

#include <cstdint>

#include "platform/os/MessageTable.h"

// Levels: 0 debug, 1 info, 2 warning, 3 error; any other value drops the record.
// A null or empty format writes nothing; a format that cannot be formatted writes the
// fault record "[file:line][function] ***Fatal Error Check,Please Fix it!***".
void LogPrintfA(const char* function, const char* file, int line, int level, const char* format,
                ...) __attribute__((format(printf, 5, 6)));
void LogPrintfW(const wchar_t* function, const wchar_t* file, int line, int level,
                const wchar_t* format, ...);

// Places the log file; the first placement wins. A null or empty folder is "Log" beside
// the executable; a null or empty file name is the executable's base name with ".log".
void InitLog(const wchar_t* fileName, const wchar_t* folder);

// Logs a failed system call with the thread id, the caller, the call's name, the error
// number and its text from `messageModule`'s message table.
void ShowApiError(const char* apiName, std::uint32_t errorCode, msgtable::Module messageModule,
                  const char* callerName);

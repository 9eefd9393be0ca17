// Paths and system queries: the folders the downloader works in and facts about the machine.
// None logs, throws or keeps state.
#pragma once

#include <string>

// The Program Files folder followed by "/"; "/" alone when it cannot be found.
std::wstring GetProgramFilesFolder();

// GetProgramFilesFolder(), "norvane_down/", the executable's name without its last
// extension, "/".
std::wstring GetDataFolder();

// The executable's file name without its last extension (the whole name without a ".").
std::wstring GetModuleBaseName();

// The text after the last "/"; the whole text when there is none.
std::wstring GetFileNameFromPath(const std::wstring& path);

// Total free bytes of the volume holding `path`, in whole MiB (at most INT_MAX); false leaves
// `freeMB` untouched.
bool GetDiskFreeSpaceMB(const std::wstring& path, int& freeMB);

// "major.minor.build.revision" of the file's version block; empty without one.
std::wstring GetFileVersion(const std::wstring& filePath);

// The user-interface language id as decimal text, for instance "1033".
std::wstring GetUILanguageId();

// The operating system's product name; empty when it cannot be read.
std::wstring GetOSProductName();

// True on AMD64 and IA64 machines only (ARM64 is not).
bool Is64BitOS();

// True when the file can be opened for reading; false for a folder.
bool IsFileExist(const std::wstring& filePath);

// Splits "scheme://host/path" into host and path (see the .cpp for the exact rules).
bool SplitUrl(const std::wstring& url, std::wstring& host, std::wstring& path);

// Opens the target in the desktop's handler; the parent window is not needed on Linux.
int OpenUrl(void* parentWindow, const std::wstring& target);

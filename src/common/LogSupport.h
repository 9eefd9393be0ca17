// Path and text helpers of the logger.
#pragma once

#include <string>
#include <vector>

// The running executable's file name cut at its FIRST "." (a.b.run gives "a"); cached.
std::string GetExeBaseName(bool keepExtension = false);

// The text after the last "/" (empty without one); without extension the first piece
// before a ".", when there is one.
std::string GetFileNamePart(std::string path, bool keepExtension);

// Pieces between any of `delimiters`, empty pieces included.
void SplitString(const std::string& text, const std::string& delimiters,
                 std::vector<std::string>& pieces);

// The running executable's folder, without a trailing "/".
std::wstring GetModuleDir();

// The text before the last "/"; false with `parent` untouched when there is none.
bool GetParentPath(std::wstring path, std::wstring& parent);

// Removes one trailing "/" from a normalised path longer than one character.
void TrimTrailingBackslash(std::wstring& path);

// Creates every missing folder of `path`, outermost first; whether it exists afterwards.
bool CreateDirectoryTree(std::wstring path);

bool IsPathExist(std::wstring path);

// Collapses doubled separators, pairs taken left to right ("///" becomes "//").
void NormalizeSlashesA(std::string& path);
void NormalizeSlashesW(std::wstring& path);

std::wstring GetPathSeparator();

// Every occurrence of `from` from the left, resuming after each inserted text; nothing
// when `from` and `to` are equal.
void ReplaceAllA(std::string& text, const std::string& from, const std::string& to);
void ReplaceAllW(std::wstring& text, const std::wstring& from, const std::wstring& to);

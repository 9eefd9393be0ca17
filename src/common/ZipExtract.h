// Unpacking a zip archive held in memory (the embedded configuration) into a folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Creates `folder` and writes the archive's entries into it in archive order: a folder
// entry (name ending in "/") becomes a folder, any other entry a file, an empty one
// included. Entries whose names would leave the folder (absolute, or with a ".."
// component) are skipped, as are entries that cannot be decompressed whole. Each folder
// entry must come before the entries inside it. Always true.
bool ExtractZipToFolder(const std::uint8_t* bytes, std::size_t size, const std::wstring& folder);

// Writes one entry's bytes to `folder`/`name`, replacing an existing file; nothing when
// `folder` is empty, the name is unsafe or the file cannot be created.
void SaveZipEntryToFile(const std::wstring& name, const std::wstring& folder,
                        const std::uint8_t* bytes, std::size_t count);

// Creates the one folder `folder`/`name` (its parent must exist); nothing when `folder`
// is empty or the name is unsafe.
void CreateZipEntryFolder(const std::wstring& name, const std::wstring& folder);

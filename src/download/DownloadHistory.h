// The resume record and the partial file beside a download's target: the target's path
// with ".cfg" appended holds the record (a bencoded dictionary written by the download
// engine), the path with ".tmp" appended the data received so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What a resume record says of its download.
struct DownloadHistoryRecord {
    // "file_size"; none for a record of 0 bytes.
    std::optional<int64_t> fileSize;
    // "final_url": the URL after redirects, parsed and written back out from its parts.
    std::wstring finalUrl;
    // "url": the URL the engine was asked for, when the record holds one.
    std::optional<std::wstring> requestedUrl;
};

// Reads the record at `path`. A record of 0 bytes reads as an empty URL and no size. Empty
// when there is no record, it cannot be opened for reading and writing, or it is not a
// bencoded dictionary with a "final_url" that is a URL and an integer "file_size".
std::optional<DownloadHistoryRecord> ReadDownloadHistoryRecord(const std::wstring& path);

// True when the record could be read; then `fileSize` (unless the record is empty) and
// `url` (the final URL) are set. On false both are left as they were.
bool GetDownloadHistoryInfo(int64_t& fileSize, std::wstring& url, const std::wstring& path);

// Removes the partial file, then the record, of the target `fileName`. True when neither
// remains. A partial file that cannot be removed leaves the record alone.
bool RemoveTemporaryFile(const std::wstring& fileName);
bool RemoveTemporaryFileWrap(const std::wstring& fileName);

// Throws away the side files of `strFileName` unless its record belongs to this URL and
// size: the URL the record was asked for when it names one, else its final URL, compared
// exactly. Answers the removal's result when it removed, else false (nothing removed).
bool JudgeDeleteHistoryFile(const std::wstring& strDownloadUrl, int64_t totalBytes,
                            const std::wstring& strFileName);

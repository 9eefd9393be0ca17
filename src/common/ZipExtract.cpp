#include "common/ZipExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "common/Log.h"
#include "common/StringConvert.h"
#include "platform/os/Utf8.h"
#include "platform/ui/zip/ZipArchive.h"

namespace {

// An entry name is outside input that decides a path: one that is absolute or climbs out
// with ".." would write outside the target folder.
bool IsSafeEntryName(const std::wstring& name) {
    // The file calls take a C string that ends at the first NUL, so a name holding one would be
    // checked as one path and opened as another.
    if (name.empty() || name.front() == L'/' || name.find(L'\0') != std::wstring::npos)
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find(L'/', start);
        if (end == std::wstring::npos)
            end = name.size();
        // Whole components are compared, so "a/../b" is refused while "a..b" passes.
        if (name.compare(start, end - start, L"..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// folder, a "/" when it does not end with one, then name; empty when nothing may be written.
std::optional<std::string> EntryPath(const std::wstring& name, const std::wstring& folder) {
    // Has to come before path.back() below, which is undefined on an empty string.
    if (folder.empty())
        return std::nullopt;
    if (!IsSafeEntryName(name)) {
        LogPrintfA("EntryPath", __FILE__, __LINE__, 1,
                   "zip entry skipped, its name is not a path inside the target folder: %s",
                   WideToAnsi(name).c_str());
        return std::nullopt;
    }
    std::wstring path = folder;
    if (path.back() != L'/')
        path += L'/';
    path += name;
    return pathconv::ToNative(path);
}

// A name beside `path` that no other writer uses: this process's id and a count.
std::string TemporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".part-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

bool ExtractZipToFolder(const std::uint8_t* bytes, std::size_t size, const std::wstring& folder) {
    std::error_code ec;
    std::filesystem::create_directories(pathconv::ToNative(folder), ec);

    auto archive = uizip::ZipArchive::OpenMemory(
        std::span<const std::uint8_t>(bytes, bytes == nullptr ? 0 : size));
    if (!archive) {
        LogPrintfA("ExtractZipToFolder", __FILE__, __LINE__, 1,
                   "the archive of %zu bytes cannot be opened", size);
        return true;
    }
    const std::vector<uizip::ZipEntry>& entries = archive->Entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const uizip::ZipEntry& entry = entries[i];
        const std::wstring name = pathconv::FromNative(entry.name);
        // The folder mark decides, not the size: an empty file stays a file.
        if (entry.isFolder) {
            CreateZipEntryFolder(name, folder);
            continue;
        }
        // By index: two entries of one name are two entries, written in archive order.
        std::optional<std::vector<std::uint8_t>> data;
        try {
            data = archive->Read(i);
        } catch (const std::bad_alloc&) {
            LogPrintfA("ExtractZipToFolder", __FILE__, __LINE__, 1,
                       "zip entry skipped, no memory for its %llu bytes: %s",
                       static_cast<unsigned long long>(entry.size), entry.name.c_str());
            continue;
        }
        if (!data) {
            LogPrintfA("ExtractZipToFolder", __FILE__, __LINE__, 1,
                       "zip entry skipped, it cannot be decompressed: %s", entry.name.c_str());
            continue;
        }
        SaveZipEntryToFile(name, folder, data->data(), data->size());
    }
    return true;
}

void SaveZipEntryToFile(const std::wstring& name, const std::wstring& folder,
                        const std::uint8_t* bytes, std::size_t count) {
    auto path = EntryPath(name, folder);
    if (!path)
        return;
    // Written under a name of its own in the same folder and renamed into place, so that
    // another copy reading the folder meanwhile sees the old file or the new one, whole.
    std::string part;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        part = TemporaryName(*path);
        fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int err = errno;
        LogPrintfA("SaveZipEntryToFile", __FILE__, __LINE__, 1, "cannot create %s: %s",
                   path->c_str(), std::strerror(err));
        return;
    }
    std::size_t done = 0;
    bool ok = true;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            LogPrintfA("SaveZipEntryToFile", __FILE__, __LINE__, 1, "cannot write %s: %s",
                       path->c_str(), std::strerror(err));
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0)
        ok = false;
    if (ok && rename(part.c_str(), path->c_str()) != 0) {
        const int err = errno;
        LogPrintfA("SaveZipEntryToFile", __FILE__, __LINE__, 1, "cannot replace %s: %s",
                   path->c_str(), std::strerror(err));
        ok = false;
    }
    if (!ok)
        unlink(part.c_str());
}

void CreateZipEntryFolder(const std::wstring& name, const std::wstring& folder) {
    auto path = EntryPath(name, folder);
    if (!path)
        return;
    struct stat st {};
    if (stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    mkdir(path->c_str(), 0777);
}

/*
 * Builds an archive with minizip in a temporary file, since the library is given a path to write
 * to, then reads the bytes back and deletes the file. A failure in minizip gives an empty vector.
 */
#include "support/TestZip.h"

#include <minizip/zip.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

std::vector<std::uint8_t> MakeZip(const std::vector<ZipItem>& items) {
    std::string path = (std::filesystem::temp_directory_path() / "norvane-testzip-XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    close(fd);
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    bool ok = zf != nullptr;
    for (const ZipItem& item : items) {
        if (!ok)
            break;
        zip_fileinfo info{};
        // A fixed date keeps the entries independent of the clock; the month stays 0, January.
        info.tmz_date.tm_year = 2020;
        info.tmz_date.tm_mday = 1;
        const bool folder = !item.name.empty() && item.name.back() == '/';
        info.external_fa = folder ? 0x10 : 0x20;
        // The chain stops at the first failure. Empty content skips the write, but the entry is
        // still opened and closed.
        ok = zipOpenNewFileInZip(zf, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 item.deflate ? Z_DEFLATED : 0, Z_DEFAULT_COMPRESSION) == ZIP_OK &&
             (item.content.empty() ||
              zipWriteInFileInZip(zf, item.content.data(),
                                  static_cast<unsigned>(item.content.size())) == ZIP_OK) &&
             zipCloseFileInZip(zf) == ZIP_OK;
    }
    // Closing writes the central directory, so it must come before the read; it also runs after a
    // failed entry, to release the handle.
    if (zf != nullptr && zipClose(zf, nullptr) != ZIP_OK)
        ok = false;
    std::vector<std::uint8_t> bytes;
    if (ok) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(path);
    return bytes;
}

}  // namespace testsupport

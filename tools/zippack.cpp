// Writes a zip archive whose bytes depend only on the entries and their order:
// fixed dates, fixed attributes, deflate at the default level.
// Usage: norvane-zippack OUT BASEDIR ENTRY... (an ENTRY ending in "/" is a folder)
#include <minizip/zip.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool AddEntry(zipFile zf, const std::string& base, const std::string& name) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2020;
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    const bool isFolder = !name.empty() && name.back() == '/';
    info.external_fa = isFolder ? 0x10 : 0x20;  // MS-DOS directory / archive bit
    std::vector<char> data;
    if (!isFolder) {
        std::ifstream in(base + "/" + name, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "zippack: cannot read %s/%s\n", base.c_str(), name.c_str());
            return false;
        }
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                            isFolder ? 0 : Z_DEFLATED, Z_DEFAULT_COMPRESSION) != ZIP_OK) {
        return false;
    }
    if (!data.empty() &&
        zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size())) != ZIP_OK) {
        return false;
    }
    return zipCloseFileInZip(zf) == ZIP_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: norvane-zippack OUT BASEDIR ENTRY...\n");
        return 2;
    }
    zipFile zf = zipOpen(argv[1], APPEND_STATUS_CREATE);
    if (zf == nullptr) {
        std::fprintf(stderr, "zippack: cannot create %s\n", argv[1]);
        return 1;
    }
    bool ok = true;
    for (int i = 3; i < argc && ok; ++i)
        ok = AddEntry(zf, argv[2], argv[i]);
    if (zipClose(zf, nullptr) != ZIP_OK)
        ok = false;
    if (!ok)
        std::remove(argv[1]);
    return ok ? 0 : 1;
}

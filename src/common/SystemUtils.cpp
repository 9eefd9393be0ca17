#include "common/SystemUtils.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <limits>

#include "platform/os/Resource.h"
#include "platform/os/Shell.h"
#include "platform/os/SysInfo.h"
#include "platform/os/Utf8.h"

std::wstring GetProgramFilesFolder() {
    return sysinfo::ProgramFilesFolder() + L"/";
}

std::wstring GetModuleBaseName() {
    std::wstring name = GetFileNameFromPath(resource::ExecutablePath());
    // Only the last dot counts: "tool.v2.bin" gives "tool.v2".
    auto dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring GetDataFolder() {
    return GetProgramFilesFolder() + L"norvane_down/" + GetModuleBaseName() + L"/";
}

std::wstring GetFileNameFromPath(const std::wstring& path) {
    auto slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool GetDiskFreeSpaceMB(const std::wstring& path, int& freeMB) {
    auto bytes = sysinfo::FreeDiskBytes(path);
    if (!bytes)
        return false;
    // Network and FUSE file systems report free space past 2 PiB, which would wrap the
    // count: it stops at the largest one.
    const std::uint64_t mb = *bytes >> 20;
    freeMB = mb > static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                 ? std::numeric_limits<int>::max()
                 : static_cast<int>(mb);
    return true;
}

std::wstring GetFileVersion(const std::wstring& filePath) {
    auto block = resource::ReadVersionBlock(filePath);
    if (!block || !block->hasTranslation || !block->hasFixedVersion)
        return {};
    // Four numbers of at most 11 characters, three dots and the NUL need 48 places, so the text
    // fits.
    wchar_t buf[64];
    std::swprintf(buf, 64, L"%d.%d.%d.%d", block->fileVersion[0], block->fileVersion[1],
                  block->fileVersion[2], block->fileVersion[3]);
    return buf;
}

std::wstring GetUILanguageId() {
    return std::to_wstring(sysinfo::UserDefaultUILanguage());
}

std::wstring GetOSProductName() {
    return sysinfo::OsProductName();
}

bool Is64BitOS() {
    auto arch = sysinfo::NativeArchitecture();
    return arch == sysinfo::kArchAmd64 || arch == sysinfo::kArchIa64;
}

bool IsFileExist(const std::wstring& filePath) {
    std::string native = pathconv::ToNative(filePath);
    struct stat st {};
    // On Linux fopen in read mode succeeds on a folder, so folders are turned away first.
    if (stat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    std::FILE* f = std::fopen(native.c_str(), "r");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

bool SplitUrl(const std::wstring& url, std::wstring& host, std::wstring& path) {
    // The scheme counts only where the URL begins: a URL inside the query ("x?u=https://
    // evil:444/p") must not decide which host the request goes to.
    if (url.rfind(L"http://", 0) == 0) {
        host = url.substr(7);
    } else if (url.rfind(L"https://", 0) == 0) {
        host = url.substr(8);
    } else {
        return true;
    }
    auto slash = host.find(L'/');
    if (slash == std::wstring::npos)
        return false;
    path = host.substr(slash + 1);
    host = host.substr(0, slash);
    return true;
}

int OpenUrl(void* /*parentWindow*/, const std::wstring& target) {
    return shell::OpenUrl(target);
}

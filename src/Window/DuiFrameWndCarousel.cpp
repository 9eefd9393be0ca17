// The banner carousel: the worker that fetches the banner list and its images, and the
// window's timer handler that sets up the dots and rotates the banners.
//
// The worker hands its result to the user-interface thread only through CarouselReady,
// raised after BannerCount and the image files are written. Only one fetch runs at a
// time (CarouselRunning), and every image is renamed into place only once it is complete,
// so the window never loads a half-written file.
#include <errno.h>
#include <fcntl.h>  // open, posix_fadvise
#include <openssl/evp.h>
#include <stdio.h>  // rename
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Window/DuiFrameWnd.h"
#include "Window/WindowLog.h"
#include "common/Log.h"
#include "common/StringConvert.h"
#include "common/SystemUtils.h"
#include "json/ImageConfigJSONStruct.h"
#include "platform/os/Utf8.h"
#include "platform/ui/Skin.h"
#include "tool/WinHttpRequest.h"

namespace {

constexpr unsigned kBannerPeriodMs = 4000;
constexpr int kMaxDots = 20;
// What the network may hand in: the list is a few records, a banner a 650 x 250 picture.
// A reply past these is a failed fetch, and a picture much larger than the banner would
// cost far more memory and time to show than it could ever be worth.
constexpr size_t kMaxListBytes = 1024 * 1024;
constexpr uint64_t kMaxBannerBytes = 4 * 1024 * 1024;
constexpr uint32_t kMaxBannerWidth = 4 * 650;
constexpr uint32_t kMaxBannerHeight = 4 * 250;

// The data folder, "language/", the language folder, "/", "pr_<n>.png".
std::wstring BannerImagePath(const std::wstring& dataFolder, const std::wstring& languageFolder,
                             int n) {
    return dataFolder + L"language/" + languageFolder + L"/pr_" + std::to_wstring(n) + L".png";
}

// Equal length and equal bytes once A to Z are turned into a to z on both sides.
bool SameMd5Text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

void RemoveFile(const std::wstring& path) {
    ::unlink(pathconv::ToNative(path).c_str());
}

// Whether the file is a PNG picture (the only kind the banner shows) of a sane size: an
// error page or anything else the server sent instead is not a banner.
bool IsBannerPicture(const std::wstring& path) {
    unsigned char head[24] = {};
    std::FILE* file = std::fopen(pathconv::ToNative(path).c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    const bool whole = std::fread(head, 1, sizeof head, file) == sizeof head;
    std::fclose(file);
    static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!whole || std::memcmp(head, kSignature, sizeof kSignature) != 0 ||
        std::memcmp(head + 12, "IHDR", 4) != 0) {
        return false;
    }
    auto be32 = [&](int at) {
        return (uint32_t{head[at]} << 24) | (uint32_t{head[at + 1]} << 16) |
               (uint32_t{head[at + 2]} << 8) | uint32_t{head[at + 3]};
    };
    const uint32_t width = be32(16);
    const uint32_t height = be32(20);
    return width > 0 && height > 0 && width <= kMaxBannerWidth && height <= kMaxBannerHeight;
}

// Downloads url into path through a temporary file beside it, renamed over path only
// when the whole body has arrived and is a banner picture; a failed download leaves
// nothing behind.
bool DownloadImage(const std::wstring& url, const std::wstring& path) {
    const std::wstring partial = path + L".part";
    CWinHttpRequest request;
    if (!request.OpenUrl(url)) {
        return false;
    }
    if (!request.DownloadToFile(partial, kMaxBannerBytes) || !IsBannerPicture(partial)) {
        RemoveFile(partial);
        return false;
    }
    if (::rename(pathconv::ToNative(partial).c_str(), pathconv::ToNative(path).c_str()) != 0) {
        RemoveFile(partial);
        return false;
    }
    return true;
}

// Step 4 of the fetch: brings the banner image files in line with the list.
void UpdateBannerFiles(const std::vector<ImageInfo>& images, const std::wstring& dataFolder,
                       const std::wstring& languageFolder) {
    for (std::size_t index = 0; index < images.size(); ++index) {
        const ImageInfo& image = images[index];
        const std::wstring path =
            BannerImagePath(dataFolder, languageFolder, static_cast<int>(index + 1));
        const bool exists = IsFileExist(path);
        if (exists && SameMd5Text(GetFileMD5(path), image.md5)) {
            continue;
        }
        if (exists) {
            RemoveFile(path);
        }
        const std::wstring url = AnsiToWide(image.url);
        if (!DownloadImage(url, path)) {
            WND_LOGW(L"CarouselThread", L"download image failed, url[%ls], filePath[%ls].",
                     url.c_str(), path.c_str());
        }
    }
}

}  // namespace

void CarouselThread(CDuiFrameWnd* window) {
    // A second Install click while a fetch still runs must not rewrite the files that the
    // first one is writing; the first fetch raises the flag for both.
    if (window->CarouselRunning.exchange(true)) {
        WND_LOGW(L"CarouselThread", L"get image skipped, a fetch is running.");
        return;
    }
    WND_LOGW(L"CarouselThread", L"get image start.");

    const std::string body = HttpGetString(window->LangManager.GetCarouselUrl());
    ImageConfigResult result;
    std::vector<ImageInfo> images;
    // After a syntax error the code is still -1, which is all that matters here.
    (void)ParseImageConfigReply(result, images, body);

    if (result.code == 1) {
        window->BannerCount.store(static_cast<int>(images.size()));
        UpdateBannerFiles(images, window->DataFolder, window->LangManager.GetLanguageFolder());
    }

    window->CarouselRunning.store(false);
    window->CarouselReady.exchange(true, std::memory_order_seq_cst);
    // The window may be gone from here on; only the log is touched.
    WND_LOGW(L"CarouselThread", L"get image finished.");
}

std::string HttpGetString(const std::wstring& url) {
    CWinHttpRequest request;
    if (!request.OpenUrl(url)) {
        return {};
    }
    return request.ReadAllData(kMaxListBytes);
}

std::string GetFileMD5(const std::wstring& filePath) {
    const int fd = ::open(pathconv::ToNative(filePath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closeFd{fd};
    // Opening a folder fails on the system the program came from; here it would hash as
    // an empty file.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        return {};
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return {};
    }
    std::array<unsigned char, 4096> block;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A failed read ends the input like the end of the file.
        if (n <= 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) {
            return {};
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 16) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

ui::LRESULT CDuiFrameWnd::HandleCustomMessage(ui::UINT msg, ui::WPARAM wParam, ui::LPARAM lParam,
                                              bool& handled) {
    if (msg != ui::WM_TIMER) {
        return ui::WindowImplBase::HandleCustomMessage(msg, wParam, lParam, handled);
    }
    switch (wParam) {
        case kTimer_Banner:
            ShowNextBanner();
            break;
        case kTimer_InstallProgress:
            ReadInstallProgress();
            break;
        case kTimer_CarouselReady: {
            if (!CarouselReady.load()) {
                break;
            }
            KillTimer(kTimer_CarouselReady);
            // Read only after the flag: the count and the files written before it are seen.
            const int count = BannerCount.load();
            if (count > 1) {
                if (auto* layout = FindControl<ui::Container>(L"buttonLayout")) {
                    layout->SetVisible(true);
                    for (int i = 0; i < kMaxDots; ++i) {
                        auto* dot = ui::As<ui::Option>(
                            layout->FindSubControl(L"option_" + std::to_wstring(i)));
                        if (!dot) {
                            break;
                        }
                        dot->SetVisible(i < count);
                        dot->AddCustomAttribute(L"imageIndex", std::to_wstring(i + 1));
                    }
                }
            }
            ui::Control* banner = FindControl(L"banner");
            if (!ShowBanner(BannerIndex + 1, banner)) {
                ShowBanner(1, banner);
            }
            SetTimer(kTimer_Banner, kBannerPeriodMs);
            break;
        }
        default:
            break;
    }
    handled = true;
    return 0;
}

void CDuiFrameWnd::ShowNextBanner() {
    ui::Control* banner = FindControl(L"banner");
    if (!ShowBanner(BannerIndex + 1, banner)) {
        ShowBanner(1, banner);
    }
}

bool CDuiFrameWnd::ShowBanner(int n, ui::Control* banner) {
    if (!banner) {
        return false;
    }
    const int count = BannerCount.load();
    if (count != -1 && n > count) {
        return false;
    }
    const std::wstring path = BannerImagePath(DataFolder, LangManager.GetLanguageFolder(), n);
    if (!IsFileExist(path)) {
        return false;
    }
    if (auto* dot = FindControl<ui::Option>(L"option_" + std::to_wstring(n - 1))) {
        if (dot->IsVisible()) {
            dot->Selected(true, false);
        }
    }
    BannerIndex = n;
    // Quoted: the data folder's path may hold what the image syntax uses.
    banner->SetBkImage(ui::ImageFileValue(path));
    // Decode the whole file now rather than at the next paint, so that what shows is the
    // file as it stood when the banner was chosen.
    (void)GetPaintManager().GetImage(path);
    return true;
}

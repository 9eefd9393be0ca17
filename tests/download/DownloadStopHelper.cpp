// A downloader process that starts a download and stops it part way, then exits: the first
// half of a download resumed by another process.
// Usage: download_stop_helper URL SAVE_PATH STOP_PERCENT LOG_FOLDER
#include <cstdlib>
#include <string>

#include "common/Log.h"
#include "common/StringConvert.h"
#include "download/HttpDownload.h"
#include "platform/os/Utf8.h"

namespace {

int g_stopPercent = 100;
bool g_stopped = false;

void OnEvent(int32_t event, int32_t a, int32_t, void*) {
    if (event == kDownloadEvent_Percent && a >= g_stopPercent && !g_stopped) {
        g_stopped = true;
        StopHttpDownload();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        return 2;
    }
    g_stopPercent = std::atoi(argv[3]);
    InitLog(L"norvane_down.log", pathconv::FromNative(argv[4]).c_str());
    DownloadParam param;
    param.connections = 8;
    param.url = MbcsToWide(argv[1]);
    param.savePath = pathconv::FromNative(argv[2]);
    int owner = 0;
    param.owner = &owner;
    StartHttpDownload(&param, OnEvent, nullptr);
    return g_stopped ? 0 : 1;
}

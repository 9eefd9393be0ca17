// Stands in for the installer download driver while the multi-connection engine is not
// part of the build (this file is compiled only then): no download can run, so every
// download ends as failed and no size is known.
#include "download/HttpDownload.h"

bool StartHttpDownload(DownloadParam* param, HttpDownloadCallback callback, void* /*userData*/) {
    if (callback) {
        callback(kDownloadEvent_Start, 0, 0, param->owner);
        callback(kDownloadEvent_End, kDownloadResult_Failed, 0, param->owner);
    }
    return false;
}

void StopHttpDownload() {}

int64_t GetHttpFileSize(const std::wstring& /*url*/) {
    return 0;
}

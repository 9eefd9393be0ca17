// The window's log calls: level 1, the method's full name and the source name
// "DuiFrameWnd".
#pragma once

#include "common/Log.h"

#define WND_LOGA(function, ...) LogPrintfA(function, "DuiFrameWnd", __LINE__, 1, __VA_ARGS__)
#define WND_LOGW(function, ...) LogPrintfW(function, L"DuiFrameWnd", __LINE__, 1, __VA_ARGS__)

// The downloader's entry: the single-instance rule and the window's modal loop.
#pragma once

// 0 after the window has been closed, -1 when another instance runs.
int WinMain();

// The downloader takes no command-line arguments; everything it needs is embedded.
#ifdef NORVANE_HAVE_WINDOW
#include "Window/WinMain.h"
#endif

int main() {
#ifdef NORVANE_HAVE_WINDOW
    return WinMain();
#else
    return 0;
#endif
}

// The downloader takes no command-line arguments; everything it needs is embedded.
#include <cstdio>
#include <cstdlib>

#include "Window/WinMain.h"

int main() {
    const int result = WinMain();
    // Worker threads the window started may still run (a banner fetch, an analytics
    // send); they end with the process. Running the static destructors under them would
    // pull the log and the tables away from threads still using them, so the process
    // ends here, with nothing left unwritten.
    std::fflush(nullptr);
    std::_Exit(result);
}

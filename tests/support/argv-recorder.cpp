// A stand-in installer for tests: writes its argument vector, argv[0] included, to the file
// named by NORVANE_ARGV_RECORD, each argument followed by a NUL byte. It waits
// NORVANE_ARGV_DELAY_MS milliseconds first (to show that its caller waits for it) and exits
// with NORVANE_ARGV_EXIT (default 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (const char* delay = std::getenv("NORVANE_ARGV_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    const char* out = std::getenv("NORVANE_ARGV_RECORD");
    if (out == nullptr)
        return 2;
    // Written under a temporary name and renamed, so a reader never sees half a record.
    const std::string tmp = std::string(out) + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr)
        return 3;
    for (int i = 0; i < argc; ++i) {
        std::fputs(argv[i], f);
        std::fputc('\0', f);
    }
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), out) != 0)
        return 4;
    const char* code = std::getenv("NORVANE_ARGV_EXIT");
    return code == nullptr ? 0 : std::atoi(code);
}

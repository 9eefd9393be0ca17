// Prints the cost of one LogPrintfA record against a plain fprintf+fflush of the same line
// in the same run, each into a fresh file on the same file system.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Log.h"

namespace {

// Times two ways of writing the same log message, LogPrintfA and fprintf with a flush, and prints
// the median cost per record of both. main makes a temporary directory, points InitLog at it
// before the first record, and alternates the two timing functions so that changes in load fall on
// both. The directory is removed at the end.
constexpr int kRecords = 200000;
constexpr int kRounds = 5;

double NsPerRecordLog() {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecords; ++i) {
        LogPrintfA(__FUNCTION__, __FILE__, __LINE__, 1, "download progress %d of %d, rate %s", i,
                   kRecords, "1.5 MiB/s");
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
    return ns.count() / kRecords;
}

double NsPerRecordFprintf(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    // Opening and closing the file stay outside the timed span.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecords; ++i) {
        std::fprintf(f, "2026-01-01 00:00:00,000 download progress %d of %d, rate %s\n ", i,
                     kRecords, "1.5 MiB/s");
        // Hands the record to the system at once, so buffering does not hide the cost of a write
        // per record.
        std::fflush(f);
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
    std::fclose(f);
    return ns.count() / kRecords;
}

}  // namespace

int main() {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/norvane-bench-log-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string dir = tmpl;
    // Widens byte by byte, which is right for this path because it is plain ASCII.
    std::wstring wdir(dir.begin(), dir.end());
    InitLog(L"bench.log", wdir.c_str());
    std::vector<double> ours, peer;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(NsPerRecordLog());
        peer.push_back(NsPerRecordFprintf(dir + "/peer.log"));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    // With 5 sorted rounds index 2 is the median; an even kRounds would pick the upper of the two
    // middle values.
    double o = ours[kRounds / 2], p = peer[kRounds / 2];
    std::printf("records per round: %d, rounds: %d (medians)\n", kRecords, kRounds);
    std::printf("LogPrintfA:        %8.0f ns/record\n", o);
    std::printf("fprintf+fflush:    %8.0f ns/record\n", p);
    std::printf("ratio ours/peer:   %8.2f\n", o / p);
    std::filesystem::remove_all(dir);
    return 0;
}

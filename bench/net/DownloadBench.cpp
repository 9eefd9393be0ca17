// CWinHttpRequest::DownloadToFile against `curl -o` of the same URL: one 256 MiB body
// from real nginx over HTTPS on loopback, both in this run, several alternating rounds;
// the best round of each counts. Prints both rates and their ratio.
#include <spawn.h>
#include <stdlib.h>  // mkdtemp, setenv
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/NginxServer.h"
#include "support/TestPki.h"
#include "tool/WinHttpRequest.h"

// Serves a random body from a local nginx and downloads it in turn with a curl process and with
// CWinHttpRequest inside this process. main sets the certificate file and clears the proxy
// variables before either client runs, then times each download, checks its size and deletes it.
// The first failed round stops the loop and gives exit status 1. Otherwise the shortest time of
// each client is turned into a rate.
extern char** environ;

namespace {

// 256 shifted by 20 bits is 268435456 bytes, a whole number of the 1 MiB blocks written below, so
// the file ends exactly at this size.
constexpr size_t kBodySize = size_t{256} << 20;
constexpr int kRounds = 5;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Waits for curl to exit, so the caller's time includes starting the process. -f makes an HTTP
// error a failure, where the error page would otherwise be saved as output.
bool RunCurl(const std::string& url, const std::string& out, const std::string& caBundle) {
    std::vector<std::string> args = {"curl", "-s", "-f", "-o", out, "--cacert", caBundle, url};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // waitpid can be interrupted by a signal, and the loop then waits again.
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool RunOurs(const std::string& url, const std::string& out) {
    // A new request object per call, so no connection held by the object carries over from the
    // round before. The strings are widened byte by byte, which suits ASCII URLs and paths.
    CWinHttpRequest request;
    return request.OpenUrl(std::wstring(url.begin(), url.end())) &&
           request.DownloadToFile(std::wstring(out.begin(), out.end()));
}

}  // namespace

int main() {
    const auto& pki = testsupport::Pki();
    ::setenv("SSL_CERT_FILE", pki.caBundle.c_str(), 1);
    // Keeps both clients on the direct loopback route when the environment names a proxy.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY"})
        ::unsetenv(name);

    // mkdtemp writes the final name into this string, so the later paths must be built after it.
    std::string dir = (std::filesystem::temp_directory_path() / "bench-net-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return 1;
    std::filesystem::create_directories(dir + "/www");
    {
        std::vector<char> block(1 << 20);
        std::mt19937 rng(1);
        std::ofstream body(dir + "/www/body.bin", std::ios::binary);
        for (size_t done = 0; done < kBodySize; done += block.size()) {
            for (auto& c : block)
                c = static_cast<char>(rng());
            body.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }

    int rc = 0;
    {
        // The inner block stops the server before the directory it serves is removed.
        testsupport::NginxServer nginx({.root = dir + "/www"});
        std::string url = nginx.httpsUrl("/body.bin");
        std::string out = dir + "/out.bin";
        // Starts far above any real time, so the first round replaces it.
        double bestOurs = 1e9, bestCurl = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            auto t0 = std::chrono::steady_clock::now();
            bool curlOk = RunCurl(url, out, pki.caBundle);
            auto t1 = std::chrono::steady_clock::now();
            // The size is asked for after success alone, because file_size throws when the file is
            // missing. This check and the delete fall between t1 and t2, outside both timed spans.
            bool curlSize = curlOk && std::filesystem::file_size(out) == kBodySize;
            std::filesystem::remove(out);
            auto t2 = std::chrono::steady_clock::now();
            bool oursOk = RunOurs(url, out);
            auto t3 = std::chrono::steady_clock::now();
            bool oursSize = oursOk && std::filesystem::file_size(out) == kBodySize;
            std::filesystem::remove(out);
            if (!curlSize || !oursSize) {
                std::fprintf(stderr, "round %d failed: curl %d, ours %d\n", round, curlSize,
                             oursSize);
                rc = 1;
                break;
            }
            bestCurl = std::min(bestCurl, Seconds(t1 - t0));
            bestOurs = std::min(bestOurs, Seconds(t3 - t2));
            std::printf("round %d: CWinHttpRequest::DownloadToFile %.3f s, curl -o %.3f s\n", round,
                        Seconds(t3 - t2), Seconds(t1 - t0));
        }
        if (rc == 0) {
            double mib = static_cast<double>(kBodySize) / (1 << 20);
            std::printf("256 MiB over HTTPS from nginx on loopback, best of %d:\n", kRounds);
            std::printf("  CWinHttpRequest::DownloadToFile  %8.1f MiB/s\n", mib / bestOurs);
            std::printf("  curl -o                          %8.1f MiB/s\n", mib / bestCurl);
            // Both moved the same bytes, so the throughput ratio is the inverse ratio of times:
            // curl 0.5 s and ours 0.4 s give 1.25.
            std::printf("  throughput ratio ours/curl        %8.2f\n", bestCurl / bestOurs);
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}

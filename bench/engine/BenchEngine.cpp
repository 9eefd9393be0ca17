// bench-engine: our engine (norvane-fetch) against aria2c, axel and curl, fetching one large
// file from real nginx over HTTPS on 127.0.0.1, each run timed with its CPU time and peak
// memory; system calls counted in one extra run of each under strace. Medians are printed
// with ratios to aria2c. Ours runs once more on each other AES-GCM code this processor runs
// (NORVANE_AES_GCM), so that the engine's choice is measured against the others.
//
//   bench-engine [--size-mib N] [--runs N] [--tmpfs DIR] [--ext4 DIR] [--skip-ext4]
#include "PacingProxy.h"
#include "platform/multidl/GcmProvider.h"
#include "support/NginxServer.h"
#include "support/TestPki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Writes a random file, serves it through nginx and drives the download tools as child processes
// over up to three set-ups: output on tmpfs, output on a second directory, and connections slowed
// by PacingProxy. For each set-up Measure calls RunOnce per tool and round, reduces the samples to
// medians, and hands a map keyed by tool name to Print and Verdict. The Tool entries hold
// functions that build a command line when called, and these read g_ca and g_fetch, so main has to
// fill both before the first Measure. Verdicts are printed and do not change the exit status.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// A sample starts as failed, so an early return from RunOnce counts as a failure. Times are in
// seconds.
struct Sample {
    double wall = 0, cpu = 0, rssMiB = 0;
    bool ok = false;
};

struct Tool {
    std::string name;
    // argv for fetching `url` into `out`
    std::vector<std::string> (*argv)(const std::string& url, const std::string& out);
    const char* gcm = nullptr;  // NORVANE_AES_GCM for ours
};

std::vector<std::string> Command(const Tool& t, const std::string& url, const std::string& out) {
    std::vector<std::string> args;
    if (t.gcm != nullptr)
        args = {"/usr/bin/env", std::string("NORVANE_AES_GCM=") + t.gcm};
    for (auto& a : t.argv(url, out))
        args.push_back(a);
    return args;
}

// Path of the test CA certificate, and below it the path of norvane-fetch. The command builders
// read them at call time.
std::string g_ca;
std::string g_fetch;

// Eight connections, the same number as aria2c and axel are given; the ceiling of the paced set-up
// in main counts on that 8.
std::vector<std::string> Ours(const std::string& url, const std::string& out) {
    return {g_fetch, url, out, "--connections", "8"};
}
std::vector<std::string> Aria(const std::string& url, const std::string& out) {
    // aria2c takes directory and file name apart, so /dev/shm/bench-engine-out/bench-aria2c
    // becomes -d /dev/shm/bench-engine-out and -o bench-aria2c.
    fs::path p(out);
    return {"/usr/bin/aria2c",
            "-q",
            "-x8",
            "-s8",
            "--ca-certificate=" + g_ca,
            "--allow-overwrite=true",
            "--auto-file-renaming=false",
            "-d",
            p.parent_path().string(),
            "-o",
            p.filename().string(),
            url};
}
std::vector<std::string> Axel(const std::string& url, const std::string& out) {
    // axel 2.17 fails its host-name check on 127.0.0.1 and on localhost alike, so it runs
    // without certificate checking (-k); the check is a one-off cost per connection.
    return {"/usr/bin/axel", "-q", "-k", "-n", "8", "-o", out, url};
}
std::vector<std::string> Curl(const std::string& url, const std::string& out) {
    // With -f an HTTP error gives a non-zero exit status, so it is counted as a failed run and not
    // timed as a short download.
    return {"/usr/bin/curl", "-s", "-f", "--cacert", g_ca, "-o", out, url};
}

// Starts args[0] and returns its pid, or -1 if it could not be started. posix_spawn does not
// search PATH, so args[0] must be a full path. The caller has to reap the child.
pid_t Spawn(const std::vector<std::string>& args) {
    // These pointers borrow the strings in args, which outlive the spawn call.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output is discarded so that the tools' messages do not mix with the result table.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

void Clean(const std::string& out) {
    for (const char* suffix : {"", ".tmp", ".cfg", ".aria2", ".st"}) {
        std::error_code ec;
        fs::remove(out + suffix, ec);
    }
}

// Peak RSS comes from /usr/bin/time around the tool. The rusage of a child that this process
// posix_spawns carries this process's own peak (the child exec'd from our memory map), so a
// tool smaller than the benchmark itself would read as the benchmark's size.
Sample RunOnce(const Tool& t, const std::string& url, const std::string& out) {
    Clean(out);
    Sample s;
    std::string rssFile = out + ".rss";
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", rssFile};
    for (auto& a : Command(t, url, out))
        args.push_back(a);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = Spawn(args);
    if (pid < 0)
        return s;
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    long rssKiB = 0;
    std::ifstream(rssFile) >> rssKiB;
    std::error_code ec;
    fs::remove(rssFile, ec);
    s.rssMiB = double(rssKiB) / 1024.0;
    s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && rssKiB > 0;
    return s;
}

// Compares in blocks of 1 MiB. A missing output differs from a non-empty source at the first
// block, as 0 bytes were read against up to 1048576.
bool SameFile(const std::string& a, const std::string& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(1 << 20), q(1 << 20);
    for (;;) {
        x.read(p.data(), std::streamsize(p.size()));
        y.read(q.data(), std::streamsize(q.size()));
        // The last block is usually short: read then fails but gcount still tells how much
        // arrived, and the round after it yields 0 on both sides, which ends the loop as equal.
        if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0)
            return false;
        if (x.gcount() == 0)
            return true;
    }
}

// System calls of one run, all threads, counted by strace.
double Syscalls(const Tool& t, const std::string& url, const std::string& out) {
    Clean(out);
    std::string log = out + ".strace";
    std::vector<std::string> args = {"/usr/bin/strace", "-f", "-c", "-o", log};
    for (const auto& a : Command(t, url, out))
        args.push_back(a);
    pid_t pid = Spawn(args);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
        if (line.find("total") != std::string::npos)
            last = line;
    fs::remove(log);
    Clean(out);
    // "100.00    0.123456          12    282194        48 total"
    double calls = 0, f;
    std::vector<double> nums;
    std::istringstream words(last);
    std::string w;
    while (words >> w)
        if (std::sscanf(w.c_str(), "%lf", &f) == 1)
            nums.push_back(f);
    if (nums.size() >= 4)
        calls = nums[3];
    return calls;
}

// Averages the two middle values for an even count: 1, 2, 4, 9 gives 3. An empty list, where every
// run failed, gives 0.
double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Medians over the successful runs. syscallsPerGiB is 0 when the calls were not counted.
struct Summary {
    double wall, cpu, rss, syscallsPerGiB;
    int failures;
};

std::map<std::string, Summary> Measure(const std::vector<Tool>& tools, const std::string& url,
                                       const std::string& dir, int runs, double gib,
                                       const std::string& source, bool countSyscalls) {
    std::map<std::string, std::vector<Sample>> samples;
    for (int r = 0; r < runs; ++r) {
        // The tools take turns within a round, so a drift in machine load is spread over them.
        for (const auto& t : tools) {
            std::string out = dir + "/bench-" + t.name;
            Sample s = RunOnce(t, url, out);
            // The content is compared in the first round, after the timing has ended; later rounds
            // rely on the exit status.
            if (r == 0 && s.ok && !SameFile(out, source)) {
                std::printf("  %s: output differs from the source!\n", t.name.c_str());
                s.ok = false;
            }
            // Frees the space before the next tool writes its copy.
            Clean(out);
            samples[t.name].push_back(s);
        }
    }
    std::map<std::string, Summary> result;
    for (const auto& t : tools) {
        std::vector<double> w, c, m;
        int failures = 0;
        for (const auto& s : samples[t.name]) {
            // Failed runs are counted but kept out of the medians, where a quick failure would
            // look like a fast download.
            if (!s.ok) {
                ++failures;
                continue;
            }
            w.push_back(s.wall);
            c.push_back(s.cpu);
            m.push_back(s.rssMiB);
        }
        // Scaled to one GiB so that sizes can be compared: 282194 calls for 512 MiB are 564388 per
        // GiB.
        double calls = countSyscalls ? Syscalls(t, url, dir + "/bench-" + t.name) / gib : 0;
        result[t.name] = {Median(w), Median(c), Median(m), calls, failures};
    }
    return result;
}

void Print(const char* title, const std::map<std::string, Summary>& r,
           const std::vector<Tool>& tools, bool syscalls) {
    const Summary& a = r.at("aria2c");
    std::printf("\n%s\n", title);
    std::printf("  %-12s %9s %9s %9s %12s   %s\n", "tool", "wall s", "cpu s", "rss MiB",
                syscalls ? "syscalls/GiB" : "", "ratio to aria2c (wall cpu rss syscalls)");
    for (const auto& t : tools) {
        const Summary& s = r.at(t.name);
        std::printf(
            "  %-12s %9.3f %9.3f %9.1f %12.0f   %.2f %.2f %.2f %.2f%s\n", t.name.c_str(), s.wall,
            s.cpu, s.rss, s.syscallsPerGiB, s.wall / a.wall, s.cpu / a.cpu, s.rss / a.rss,
            a.syscallsPerGiB > 0 ? s.syscallsPerGiB / a.syscallsPerGiB : 0,
            s.failures ? (" (" + std::to_string(s.failures) + " failed runs)").c_str() : "");
    }
}

// A ratio that is not a number fails the comparison and prints as NOT met.
void Verdict(const char* what, double value, double limit) {
    std::printf("  %-46s %7.3f  target <= %.2f  %s\n", what, value, limit,
                value <= limit ? "met" : "NOT met");
}

// Ours on each AES-GCM code: the tool's name and the code.
using CodeRuns = std::vector<std::pair<std::string, multidl::GcmCode>>;

void PrintCodes(const std::map<std::string, Summary>& r, const CodeRuns& codes) {
    const Summary* openssl = nullptr;
    for (const auto& [name, code] : codes)
        if (code == multidl::GcmCode::openssl)
            openssl = &r.at(name);
    if (codes.size() < 2 || openssl == nullptr)
        return;
    std::printf("  AES-GCM code of ours        wall s    cpu s   ratio to OpenSSL's (wall cpu)\n");
    for (const auto& [name, code] : codes) {
        const Summary& s = r.at(name);
        std::printf("  %-12s %-12s %8.3f %8.3f   %.3f %.3f\n", name.c_str(),
                    multidl::GcmCodeName(code), s.wall, s.cpu, s.wall / openssl->wall,
                    s.cpu / openssl->cpu);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int64_t sizeMiB = 1024;
    int runs = 5;
    std::string tmpfs = "/dev/shm", ext4 = "/var/tmp";
    bool skipExt4 = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size-mib" && i + 1 < argc)
            sizeMiB = std::atoll(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--tmpfs" && i + 1 < argc)
            tmpfs = argv[++i];
        else if (a == "--ext4" && i + 1 < argc)
            ext4 = argv[++i];
        else if (a == "--skip-ext4")
            skipExt4 = true;
        else {
            std::fprintf(stderr,
                         "usage: bench-engine [--size-mib N] [--runs N] [--tmpfs DIR] "
                         "[--ext4 DIR] [--skip-ext4]\n");
            return 2;
        }
    }
    fs::path self = fs::canonical("/proc/self/exe");
    g_fetch = (self.parent_path() / "norvane-fetch").string();
    const auto& pki = testsupport::Pki();
    g_ca = pki.ca.cert;
    // Ours and axel take the trusted roots from OpenSSL's paths: the test CA alone, as aria2c
    // and curl are given it.
    ::setenv("SSL_CERT_FILE", pki.ca.cert.c_str(), 1);

    std::string root = tmpfs + "/bench-engine-root";
    std::string outTmpfs = tmpfs + "/bench-engine-out";
    std::string outExt4 = ext4 + "/bench-engine-out";
    fs::create_directories(root);
    fs::create_directories(outTmpfs);
    std::string source = root + "/file.bin";
    if (!fs::exists(source) || int64_t(fs::file_size(source)) != sizeMiB * 1024 * 1024) {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block(1 << 17);
        for (int64_t m = 0; m < sizeMiB; ++m) {
            for (auto& v : block)
                v = rng();
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
        }
    }
    double gib = double(sizeMiB) / 1024.0;
    testsupport::NginxServer nginx({.root = root, .workers = 8});
    std::string url = nginx.httpsUrl("/file.bin");
    std::vector<Tool> tools = {{"ours", Ours}, {"aria2c", Aria}, {"axel", Axel}, {"curl", Curl}};
    const multidl::GcmCode chosen = multidl::GcmEngineCode();
    CodeRuns codes = {{"ours", chosen}};
    const std::pair<const char*, multidl::GcmCode> others[] = {
        {"openssl", multidl::GcmCode::openssl},
        {"sse", multidl::GcmCode::sse},
        {"avx2", multidl::GcmCode::avx2},
        {"avx512", multidl::GcmCode::avx512}};
    for (const auto& [choice, code] : others) {
        if (code == chosen || !multidl::GcmRuns(code))
            continue;
        tools.push_back({std::string("ours-") + choice, Ours, choice});
        codes.emplace_back(tools.back().name, code);
    }
    std::printf(
        "bench-engine: %lld MiB over HTTPS from nginx on 127.0.0.1, %d runs each, "
        "medians; %u cores; axel runs with -k\n"
        "AES-GCM of ours: %s's (the engine's choice on this processor)\n",
        static_cast<long long>(sizeMiB), runs, std::thread::hardware_concurrency(),
        multidl::GcmCodeName(chosen));

    auto t = Measure(tools, url, outTmpfs, runs, gib, source, true);
    Print(("unthrottled, output on tmpfs (" + tmpfs + ")").c_str(), t, tools, true);
    const auto& o = t.at("ours");
    const auto& a = t.at("aria2c");
    Verdict("wall time, ours / aria2c", o.wall / a.wall, 0.7);
    Verdict("CPU time, ours / aria2c", o.cpu / a.cpu, 0.6);
    Verdict("system calls per GiB, ours / aria2c", o.syscallsPerGiB / a.syscallsPerGiB, 0.2);
    Verdict("peak RSS, ours / aria2c", o.rss / a.rss, 0.5);
    PrintCodes(t, codes);

    if (!skipExt4) {
        fs::create_directories(outExt4);
        auto e = Measure(tools, url, outExt4, runs, gib, source, false);
        Print(("unthrottled, output on " + ext4 + " (disk)").c_str(), e, tools, false);
        Verdict("wall time, ours / aria2c", e.at("ours").wall / e.at("aria2c").wall, 0.7);
        Verdict("CPU time, ours / aria2c", e.at("ours").cpu / e.at("aria2c").cpu, 0.6);
        Verdict("peak RSS, ours / aria2c", e.at("ours").rss / e.at("aria2c").rss, 0.5);
        PrintCodes(e, codes);
        fs::remove_all(outExt4);
    }

    {
        const int64_t rate = 50LL * 1024 * 1024;
        PacingProxy proxy(nginx.httpsPort(), rate);
        std::string paced = "https://127.0.0.1:" + std::to_string(proxy.port()) + "/file.bin";
        std::vector<Tool> pacedTools = {{"ours", Ours}, {"aria2c", Aria}, {"axel", Axel}};
        proxy.resetMax();
        // The most connections ours holds open at once, seen by the proxy.
        Sample once = RunOnce(pacedTools[0], paced, outTmpfs + "/bench-ours");
        int oursMax = proxy.maxConnections();
        Clean(outTmpfs + "/bench-ours");
        (void)once;
        auto p = Measure(pacedTools, paced, outTmpfs, runs, gib, source, false);
        double ceiling = double(sizeMiB) * 1024 * 1024 / double(8 * rate);
        Print("each connection paced to 50 MiB/s, output on tmpfs", p, pacedTools, false);
        std::printf("  ceiling for 8 connections: %.3f s\n", ceiling);
        Verdict("wall time, ours / ceiling", p.at("ours").wall / ceiling, 1.05);
        Verdict("wall time, ours / aria2c", p.at("ours").wall / p.at("aria2c").wall, 0.92);
        Verdict("peak RSS, ours / aria2c", p.at("ours").rss / p.at("aria2c").rss, 0.5);
        Verdict("connections open at once, ours", oursMax, 8);
    }
    fs::remove_all(outTmpfs);
    fs::remove_all(root);  // the source file takes memory on tmpfs
    return 0;
}

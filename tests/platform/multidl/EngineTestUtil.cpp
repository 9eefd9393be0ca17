/*
 * Supplies repeatable content, hashing, file access and scratch folders for download tests, and
 * drives one download to its end. Settings point into a temporary folder, so the folder object
 * must outlive the run that uses them. The run blocks the calling thread on the io_context while a
 * second thread enforces the time limit.
 */
#include "platform/multidl/EngineTestUtil.h"

#include "support/TestPki.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace enginetest {

std::string RandomContent(size_t size, uint32_t seed) {
    // Equal seeds give equal bytes. Each 64-bit draw is laid out low byte first, so size 10 takes
    // two draws and uses two bytes of the second.
    std::mt19937_64 rng(seed);
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t v = rng();
        for (size_t k = 0; k < 8 && i + k < size; ++k)
            s[i + k] = char(v >> (8 * k));
    }
    return s;
}

std::string Sha256(const std::string& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "multidl-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

multidl::settings SettingsFor(const TempDir& dir, const std::string& name, int connections) {
    multidl::settings s;
    s.connections = connections;
    s.pieces_per_request = 8;
    s.time_out = 20;
    s.meta_file = dir.path(name + ".cfg");
    s.data_file = dir.path(name + ".tmp");
    s.ca_file = testsupport::Pki().ca.cert;
    return s;
}

RunResult RunEngine(multidl::multi_download& engine, boost::asio::io_context& io,
                    const std::string& url, const multidl::settings& s,
                    std::chrono::seconds limit) {
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this.
    io.restart();
    engine.start(url, s);
    std::mutex m;
    std::condition_variable cv;
    bool over = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a download that ends before this wait begins, when the notification
        // alone would be missed.
        if (!cv.wait_for(lock, limit, [&] { return over; }))
            engine.stop();
    });
    io.run();
    {
        std::lock_guard<std::mutex> lock(m);
        over = true;
    }
    cv.notify_all();
    // Joined before the results are read, so a late stop() cannot overlap with them.
    watchdog.join();
    return {engine.result(), engine.error_message(), engine.file_size(), engine.bytes_download()};
}

}  // namespace enginetest

// Shared helpers of the engine's tests.
#pragma once

#include "platform/multidl/MultiDownload.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace enginetest {

// `size` bytes that differ from run to run of `seed`.
std::string RandomContent(size_t size, uint32_t seed);
std::string Sha256(const std::string& data);
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

// A temporary folder removed at the end of the test.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::filesystem::path dir;
};

// Settings for a target in `dir`: OUT.tmp and OUT.cfg beside it, the test CA trusted.
multidl::settings SettingsFor(const TempDir& dir, const std::string& name, int connections);

struct RunResult {
    multidl::result result;
    std::string error;
    int64_t size;
    int64_t bytes;
};

// Starts the engine and runs the io_context until the download ends; a watchdog stops it
// after `limit`.
RunResult RunEngine(multidl::multi_download& engine, boost::asio::io_context& io,
                    const std::string& url, const multidl::settings& s,
                    std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace enginetest

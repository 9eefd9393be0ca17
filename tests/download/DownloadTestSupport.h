// Helpers shared by the download tests: a temporary folder per test, the process's log
// placed in a folder of its own, and resume records written by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/Log.h"
#include "download/Bencode.h"

namespace downloadtest {

namespace fs = std::filesystem;

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline fs::path MakeTempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    return tmpl;
}

// The log is process-wide and its first placement wins: one folder per test process.
inline const fs::path& LogFile() {
    static const fs::path file = [] {
        const fs::path dir = MakeTempDir("norvane-dl-log");
        InitLog(L"norvane_down.log", dir.wstring().c_str());
        return dir / "norvane_down.log";
    }();
    return file;
}

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir("norvane-dl");
        std::error_code ec;
        logStart_ = fs::exists(LogFile()) ? fs::file_size(LogFile(), ec) : 0;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    // What the log gained since the test began.
    std::string NewLog() const {
        const std::string all = ReadAll(LogFile());
        return all.size() > logStart_ ? all.substr(logStart_) : std::string();
    }

    fs::path dir_;
    uintmax_t logStart_ = 0;
};

// Bencoding, for writing records by hand.
inline std::string BInt(int64_t v) {
    return "i" + std::to_string(v) + "e";
}
inline std::string BStr(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// A record as the engine writes it; `requestedUrl` empty leaves out the "url" key.
inline std::string Record(const std::string& finalUrl, int64_t fileSize,
                          const std::string& requestedUrl = {}) {
    const int64_t pieceSize = 65536;
    const int64_t pieces = (fileSize + pieceSize - 1) / pieceSize;
    std::string r = "d" + BStr("bitfield") + BStr(std::string((pieces + 7) / 8, '\0')) +
                    BStr("file_size") + BInt(fileSize) + BStr("final_url") + BStr(finalUrl) +
                    BStr("piece_num") + BInt(pieces) + BStr("piece_size") + BInt(pieceSize);
    if (!requestedUrl.empty()) {
        r += BStr("url") + BStr(requestedUrl);
    }
    return r + "e";
}

// What a resume record says of the pieces received.
struct RecordPieces {
    int64_t fileSize = 0;
    int64_t pieceSize = 0;
    int64_t pieceNum = 0;
    int64_t missingBytes = 0;  // bytes of the pieces not received
};

inline std::optional<RecordPieces> ReadRecordPieces(const fs::path& cfg) {
    const auto root = bencode::DecodeFirst(ReadAll(cfg));
    if (!root || !root->Find("bitfield") || !root->Find("piece_size") || !root->Find("file_size") ||
        !root->Find("piece_num")) {
        return std::nullopt;
    }
    RecordPieces r;
    r.fileSize = root->Find("file_size")->integer;
    r.pieceSize = root->Find("piece_size")->integer;
    r.pieceNum = root->Find("piece_num")->integer;
    const std::string& bits = root->Find("bitfield")->string;
    for (int64_t i = 0; i < r.pieceNum; ++i) {
        const bool have = static_cast<size_t>(i / 8) < bits.size() &&
                          (static_cast<unsigned char>(bits[i / 8]) & (0x80 >> (i % 8))) != 0;
        if (!have) {
            r.missingBytes += std::min<int64_t>(r.pieceSize, r.fileSize - i * r.pieceSize);
        }
    }
    return r;
}

inline bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace downloadtest

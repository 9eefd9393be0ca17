// What the tests of the socket and WinINet clients share: a temporary folder per test, a
// callback that records every report and can cancel, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/HttpBase.h"

namespace clienttest {

struct Report {
    uint32_t value;
    HttpDownloadState state;
    double total;
    double done;
};

class Recorder : public IHttpDownloadCallback {
public:
    void OnDownloadState(uint32_t value, HttpDownloadState state, double total,
                         double done) override {
        reports.push_back({value, state, total, done});
    }
    bool IsCancelled() override {
        ++questions;
        return cancelWhen && cancelWhen(*this);
    }

    size_t Count(HttpDownloadState state) const {
        size_t n = 0;
        for (const Report& r : reports)
            n += r.state == state;
        return n;
    }

    std::vector<Report> reports;
    int questions = 0;
    std::function<bool(const Recorder&)> cancelWhen;
};

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Bytes that show a shifted or repeated block: no two neighbouring 4 KiB blocks agree.
inline std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return s;
}

struct Freer {
    void operator()(IHttpBase* c) const { c->FreeInstance(); }
};

// A client of the given kind from the factory, released through FreeInstance.
template <class T>
std::unique_ptr<T, Freer> Make(int type) {
    IHttpBase* base = nullptr;
    EXPECT_TRUE(CreateHttpInstance(&base, type));
    T* client = dynamic_cast<T*>(base);
    EXPECT_NE(client, nullptr);
    return std::unique_ptr<T, Freer>(client);
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "clients-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::wstring PathOf(const std::string& name) const { return (dir_ / name).wstring(); }

    std::filesystem::path dir_;
};

}  // namespace clienttest

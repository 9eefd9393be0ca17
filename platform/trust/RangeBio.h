// An OpenSSL source BIO over a byte range of an open file, read in pieces as the reader
// asks, so that a large file is never held in memory.
#pragma once

#include <openssl/bio.h>

#include <cstdint>

namespace trust::detail {

struct FileRange {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    bool failed = false;  // a read failed or the file ended early
};

// A BIO that reads `range` (which must outlive it) and then reports the end; null when
// OpenSSL cannot make one.
[[nodiscard]] BIO* NewFileRangeBio(FileRange* range);

}  // namespace trust::detail

#include "platform/trust/RangeBio.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace trust::detail {
namespace {

int RangeRead(BIO* bio, char* buffer, size_t size, size_t* readBytes) {
    auto* range = static_cast<FileRange*>(BIO_get_data(bio));
    *readBytes = 0;
    if (range == nullptr || range->remaining == 0 || size == 0)
        return 0;
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size, range->remaining));
    ssize_t got;
    do {
        got = ::pread(range->fd, buffer, want, static_cast<off_t>(range->offset));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        range->failed = true;
        return 0;
    }
    range->offset += static_cast<std::uint64_t>(got);
    range->remaining -= static_cast<std::uint64_t>(got);
    *readBytes = static_cast<size_t>(got);
    return 1;
}

long RangeCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
    auto* range = static_cast<FileRange*>(BIO_get_data(bio));
    switch (cmd) {
        case BIO_CTRL_EOF:
            return range == nullptr || range->remaining == 0 ? 1 : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

int RangeCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int RangeDestroy(BIO* bio) {
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* RangeMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
        if (m != nullptr) {
            BIO_meth_set_read_ex(m, RangeRead);
            BIO_meth_set_ctrl(m, RangeCtrl);
            BIO_meth_set_create(m, RangeCreate);
            BIO_meth_set_destroy(m, RangeDestroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

BIO* NewFileRangeBio(FileRange* range) {
    const BIO_METHOD* method = RangeMethod();
    if (method == nullptr)
        return nullptr;
    BIO* bio = BIO_new(method);
    if (bio != nullptr)
        BIO_set_data(bio, range);
    return bio;
}

}  // namespace trust::detail

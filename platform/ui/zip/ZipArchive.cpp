#include "platform/ui/zip/ZipArchive.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>

namespace uizip {

// entries[i] and positions[i] describe the same entry, so both must be filled in step. Open
// handles point at bytes, which must neither change nor move while one exists.
struct ZipArchive::Data {
    std::vector<std::uint8_t> bytes;
    std::vector<ZipEntry> entries;
    std::vector<unz64_file_pos> positions;  // one per entry, for going straight to it
};

namespace {

// minizip reads through these callbacks; each open gets a cursor of its own over the
// shared, never written bytes, so separate readers do not disturb each other.
struct Cursor {
    const std::vector<std::uint8_t>* bytes;
    std::uint64_t pos = 0;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const void* /*filename*/, int mode) {
    // Any mode but plain reading is refused. The opaque pointer is the byte vector; the new cursor
    // belongs to minizip until it calls MemClose.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
        return nullptr;
    return new Cursor{static_cast<const std::vector<std::uint8_t>*>(opaque)};
}

uLong ZCALLBACK MemRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
    auto* c = static_cast<Cursor*>(stream);
    const std::uint64_t total = c->bytes->size();
    // This test also keeps total - pos from wrapping below. With 100 bytes and pos 90, a request
    // for 32 returns 10, and the next one returns 0.
    if (c->pos >= total)
        return 0;
    const std::uint64_t n = std::min<std::uint64_t>(size, total - c->pos);
    std::memcpy(buf, c->bytes->data() + c->pos, static_cast<std::size_t>(n));
    c->pos += n;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK MemTell(voidpf /*opaque*/, voidpf stream) {
    return static_cast<Cursor*>(stream)->pos;
}

long ZCALLBACK MemSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
    auto* c = static_cast<Cursor*>(stream);
    const std::uint64_t total = c->bytes->size();
    std::uint64_t base = 0;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            base = 0;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            base = c->pos;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            base = total;
            break;
        default:
            return -1;
    }
    // minizip passes negative offsets from the end as their unsigned wrap-around.
    const std::uint64_t target = base + offset;
    // The sum wraps back as intended: with 1000 bytes, 22 before the end gives 978. A seek to
    // before the start wraps to a huge value and is refused here, while landing exactly on the end
    // is allowed.
    if (target > total)
        return -1;
    c->pos = target;
    return 0;
}

int ZCALLBACK MemClose(voidpf /*opaque*/, voidpf stream) {
    delete static_cast<Cursor*>(stream);
    return 0;
}

// No stream keeps an error state; failures show in the results of read and seek.
int ZCALLBACK MemError(voidpf, voidpf) {
    return 0;
}

// The bytes must outlive the returned handle. minizip copies the function table, so the local io
// may go; the const_cast only fits the untyped pointer, as no callback writes.
unzFile OpenOver(const std::vector<std::uint8_t>& bytes) {
    zlib_filefunc64_def io{};
    io.zopen64_file = MemOpen;
    io.zread_file = MemRead;
    io.zwrite_file = MemWrite;
    io.ztell64_file = MemTell;
    io.zseek64_file = MemSeek;
    io.zclose_file = MemClose;
    io.zerror_file = MemError;
    io.opaque = const_cast<std::vector<std::uint8_t>*>(&bytes);
    // The name is not used by the callbacks, but minizip wants one.
    return unzOpen2_64("memory", &io);
}

struct UnzCloser {
    void operator()(unzFile f) const { unzClose(f); }
};
using UnzHandle = std::unique_ptr<std::remove_pointer_t<unzFile>, UnzCloser>;

}  // namespace

ZipArchive::ZipArchive(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

std::optional<ZipArchive> ZipArchive::OpenMemory(std::span<const std::uint8_t> bytes) {
    auto data = std::make_shared<Data>();
    data->bytes.assign(bytes.begin(), bytes.end());
    // Opened over the copy, not the caller's span. Declared after data, the handle is closed
    // before the bytes are released on an early return.
    UnzHandle zip(OpenOver(data->bytes));
    if (!zip)
        return std::nullopt;
    int rc = unzGoToFirstFile(zip.get());
    for (; rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        // The first call only learns the name's length; the second fills a string of exactly that
        // size, so no terminator is included.
        if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            return std::nullopt;
        }
        std::string name(info.size_filename, '\0');
        if (unzGetCurrentFileInfo64(zip.get(), &info, name.data(), static_cast<uLong>(name.size()),
                                    nullptr, 0, nullptr, 0) != UNZ_OK) {
            return std::nullopt;
        }
        unz64_file_pos pos{};
        if (unzGetFilePos64(zip.get(), &pos) != UNZ_OK)
            return std::nullopt;
        // Worked out before the name is moved into the entry.
        const bool folder = !name.empty() && name.back() == '/';
        data->entries.push_back({std::move(name), folder, info.uncompressed_size});
        data->positions.push_back(pos);
    }
    // Any stop other than the regular end of the list rejects the whole archive, so a partial list
    // is not returned.
    if (rc != UNZ_END_OF_LIST_OF_FILE)
        return std::nullopt;
    return ZipArchive(std::move(data));
}

const std::vector<ZipEntry>& ZipArchive::Entries() const {
    return data_->entries;
}

std::optional<std::vector<std::uint8_t>> ZipArchive::Read(std::string_view name) const {
    const auto& entries = data_->entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const ZipEntry& e) { return e.name == name; });
    if (it == entries.end())
        return std::nullopt;
    return Read(static_cast<std::size_t>(it - entries.begin()));
}

std::optional<std::vector<std::uint8_t>> ZipArchive::Read(std::size_t index) const {
    const auto& entries = data_->entries;
    if (index >= entries.size())
        return std::nullopt;
    const auto it = entries.begin() + static_cast<std::ptrdiff_t>(index);
    UnzHandle zip(OpenOver(data_->bytes));
    if (!zip || unzGoToFilePos64(zip.get(), &data_->positions[index]) != UNZ_OK ||
        unzOpenCurrentFile(zip.get()) != UNZ_OK) {
        return std::nullopt;
    }
    // The recorded size is only a claim: grow as data arrives and refuse anything past it.
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(it->size, 1u << 24)));
    std::uint8_t chunk[65536];
    bool ok = true;
    for (;;) {
        int n = unzReadCurrentFile(zip.get(), chunk, sizeof chunk);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<std::size_t>(n) > it->size) {
            ok = false;
            break;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    // Closing checks the CRC once the whole entry has been read.
    if (unzCloseCurrentFile(zip.get()) != UNZ_OK)
        ok = false;
    if (!ok || out.size() != it->size)
        return std::nullopt;
    return out;
}

}  // namespace uizip

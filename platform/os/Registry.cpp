/*
 * Turns key and value operations into folder and file calls. A key path is split and escaped into
 * folder names, Walk descends them one at a time from the store's folder, and the last folder's
 * descriptor becomes the Key's handle. QueryValue and SetValue work relative to that descriptor,
 * so they need a Key that CreateKey or OpenKey has filled, and they check its stored rights before
 * touching a file. ToSzData and FromSzData stand apart and only convert between text and value
 * bytes.
 */
#include "platform/os/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>  // getrandom
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/Utf8.h"

namespace registry {
namespace {

// A value file: the magic, the type as 32-bit little-endian, then the value's bytes.
constexpr char kMagic[4] = {'N', 'V', 'R', 'V'};
// Magic plus type. The value's length is not stored; it is the file's size minus this.
constexpr std::size_t kHeaderSize = 8;
// In bytes and checked after escaping, so non-ASCII or escaped characters use it up faster.
constexpr std::size_t kMaxFileName = 255;

// Value files begin with this; temporary files with ".". Key folders begin with neither,
// so the three never meet.
constexpr char kValuePrefix = '=';
constexpr const char* kTempPrefix = ".tmp-";

const char* HiveFolder(Hive hive) {
    switch (hive) {
        case Hive::kLocalMachine:
            return "HKEY_LOCAL_MACHINE";
    }
    return "HKEY_LOCAL_MACHINE";
}

// Sole owner of a file descriptor, with -1 for none. Release gives the descriptor up without
// closing it, which is how Walk passes an open folder to its caller.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    // Must not be given the descriptor already held: that one is closed first and would then be
    // stored.
    void Reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Names are any text; file names cannot hold "/" or NUL, and a leading "." or "=" is ours.
std::string EscapeName(std::string_view name, bool keyComponent) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // "%" is escaped as well, so different names cannot end up as the same file: "a/b" becomes
        // "a%2Fb", while a literal "a%2Fb" becomes "a%252Fb". The first-character rule is for keys
        // only, where ".x" becomes "%2Ex".
        const bool reserved = c == '%' || c == '/' || c == '\0' ||
                              (keyComponent && i == 0 && (c == '.' || c == kValuePrefix));
        if (reserved) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The hive's folder followed by the key's components; false for an empty component.
bool KeyComponents(Hive hive, std::wstring_view subKey, std::vector<std::string>& out) {
    // An empty subKey means the hive itself. "A\B" gives the hive's folder, "A" and "B"; a
    // leading, trailing or doubled backslash leaves an empty component and fails.
    out.assign(1, HiveFolder(hive));
    if (subKey.empty())
        return true;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = subKey.find(L'\\', start);
        // For the last component `end` is npos, and the huge count that results makes substr take
        // the rest.
        const std::wstring_view part = subKey.substr(start, end - start);
        if (part.empty())
            return false;
        std::string name = EscapeName(utf8::Encode(part), true);
        if (name.size() > kMaxFileName)
            return false;
        out.push_back(std::move(name));
        if (end == std::wstring_view::npos)
            return true;
        start = end + 1;
    }
}

// The prefix comes first, so a value called ".x" becomes "=.x" and its dot needs no escape.
std::string ValueFileName(std::wstring_view name) {
    return kValuePrefix + EscapeName(utf8::Encode(name), false);
}

// Opens the store's folder, making it (and its parents) first when `create` is set.
int OpenStore(bool create) {
    const std::string root = StoreFolder();
    if (root.empty())
        return -1;
    if (create) {
        // Starts at 1 to skip the root slash: "/a/b/c" makes "/a", "/a/b" and then, after the
        // loop, "/a/b/c". The mkdir results are ignored because folders that exist fail too; the
        // open below decides.
        for (std::size_t pos = root.find('/', 1); pos != std::string::npos;
             pos = root.find('/', pos + 1))
            ::mkdir(root.substr(0, pos).c_str(), 0755);
        ::mkdir(root.c_str(), 0755);
    }
    return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Search permission is always needed to reach files inside the folder. AT_EACCESS tests the
// effective user, as the later file calls do. One bit of kKeyWrite is enough to ask for write
// permission.
bool MayUse(int parentFd, const char* name, std::uint32_t access) {
    int mode = X_OK;
    if (access & kKeyRead)
        mode |= R_OK;
    if (access & kKeyWrite)
        mode |= W_OK;
    return ::faccessat(parentFd, name, mode, AT_EACCESS) == 0;
}

// Walks from the store's folder down the components, making the missing ones when
// `create` is set. The last component's folder is checked for the rights asked.
Status Walk(Hive hive, std::wstring_view subKey, std::uint32_t access, bool create, int& keyFd,
            Disposition* disposition) {
    std::vector<std::string> parts;
    if (!KeyComponents(hive, subKey, parts))
        return kInvalidParameter;
    Fd cur(OpenStore(create));
    if (cur.Get() < 0)
        return create ? kAccessDenied : kFileNotFound;
    bool created = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        // Reset in each round, so that after the loop it speaks for the last component alone and
        // not for parents made on the way.
        created = false;
        // EEXIST is the normal case for a component already there, even one another process has
        // just made. If it is not a folder, O_DIRECTORY makes the openat below fail.
        if (create) {
            if (::mkdirat(cur.Get(), name, 0755) == 0)
                created = true;
            else if (errno != EEXIST)
                return kAccessDenied;
        }
        Fd next(::openat(cur.Get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (next.Get() < 0) {
            // When opening, this means there is no such key. When creating, the component was just
            // made or found, so it counts as a store that cannot be used.
            if (errno == ENOENT || errno == ENOTDIR)
                return create ? kAccessDenied : kFileNotFound;
            return kAccessDenied;
        }
        // The name is resolved against its parent, so this check must come before `cur` moves on
        // to the child.
        if (i + 1 == parts.size() && !MayUse(cur.Get(), name, access))
            return kAccessDenied;
        cur.Reset(next.Release());
    }
    if (disposition)
        *disposition = created ? Disposition::kCreatedNewKey : Disposition::kOpenedExistingKey;
    // The caller owns the folder from here. On every earlier return Fd closes it and `keyFd` is
    // left unchanged.
    keyFd = cur.Release();
    return kSuccess;
}

// write may take only part of the bytes, so the loop goes on from `done`. A result of zero counts
// as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::vector<char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Appends to `bytes` until the end of the file, so callers pass it empty.
bool ReadAll(int fd, std::vector<char>& bytes) {
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        bytes.insert(bytes.end(), buf, buf + n);
    }
}

std::string TempFileName() {
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Only uniqueness matters here; O_EXCL catches a clash.
        const auto pid = static_cast<unsigned>(::getpid());
        std::memcpy(random, &pid, sizeof pid);
    }
    std::string name = kTempPrefix;
    for (unsigned char b : random) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        name += hex;
    }
    return name;
}

}  // namespace

// On a closed or moved-from Key this does nothing, so the result can be dropped.
Key::~Key() {
    CloseKey(*this);
}

// Leaves `other` closed and without rights, so the descriptor has one owner.
Key::Key(Key&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), access_(std::exchange(other.access_, 0)) {}

// The folder held so far is closed first; without the self check, a Key moved onto itself would
// lose its folder.
Key& Key::operator=(Key&& other) noexcept {
    if (this != &other) {
        CloseKey(*this);
        fd_ = std::exchange(other.fd_, -1);
        access_ = std::exchange(other.access_, 0);
    }
    return *this;
}

// Worked out afresh on each call, so a changed environment affects the next CreateKey or OpenKey
// but not keys already open. An empty result means no place was found.
std::string StoreFolder() {
    if (const char* dir = std::getenv("NORVANE_REGISTRY_DIR"); dir && *dir)
        return dir;
    if (::geteuid() == 0)
        return "/var/lib/norvane/registry";
    // A relative XDG_STATE_HOME is invalid and ignored.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        return std::string(state) + "/norvane/registry";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        home = h;
    } else {
        // Asked only when HOME is unset or empty. `pw_dir` points into `buf`, so it is copied to
        // `home` before the buffer goes out of scope.
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty())
        return {};
    return home + "/.local/state/norvane/registry";
}

Status CreateKey(Hive hive, std::wstring_view subKey, std::uint32_t access, Key& key,
                 Disposition* disposition) {
    // Closing first keeps a reused Key from leaking its old descriptor and leaves it closed if
    // Walk fails.
    CloseKey(key);
    int fd = -1;
    const Status status = Walk(hive, subKey, access, true, fd, disposition);
    if (status == kSuccess) {
        key.fd_ = fd;
        key.access_ = access;
    }
    return status;
}

// Like CreateKey but makes nothing on disk; a store folder that cannot be opened gives
// kFileNotFound.
Status OpenKey(Hive hive, std::wstring_view subKey, std::uint32_t access, Key& key) {
    CloseKey(key);
    int fd = -1;
    const Status status = Walk(hive, subKey, access, false, fd, nullptr);
    if (status == kSuccess) {
        key.fd_ = fd;
        key.access_ = access;
    }
    return status;
}

Status QueryValue(const Key& key, std::wstring_view name, std::uint32_t* type,
                  std::span<std::byte> data, std::size_t* dataSize) {
    if (!key.IsOpen())
        return kInvalidHandle;
    if (!(key.access_ & kQueryValue))
        return kAccessDenied;
    const std::string file = ValueFileName(name);
    // SetValue refuses such a name, so no value can be stored under it.
    if (file.size() > kMaxFileName)
        return kFileNotFound;
    // O_NOFOLLOW makes a symbolic link in the value's place fail, reported as kAccessDenied.
    Fd fd(::openat(key.fd_, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0)
        return errno == ENOENT ? kFileNotFound : kAccessDenied;
    std::vector<char> bytes;
    if (!ReadAll(fd.Get(), bytes))
        return kAccessDenied;
    // A file of exactly eight bytes is valid: a value of length 0.
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return kCorrupt;
    const auto* t = reinterpret_cast<const unsigned char*>(bytes.data() + sizeof kMagic);
    // The top byte is widened before its shift, since 0x80 or more shifted by 24 would not fit an
    // int.
    const std::uint32_t valueType =
        t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<std::uint32_t>(t[3]) << 24);
    const std::size_t length = bytes.size() - kHeaderSize;
    // Both outputs are set before the size check, so they also hold with kMoreData: a 10-byte
    // value read into 4 bytes reports length 10 and copies nothing.
    if (type)
        *type = valueType;
    if (dataSize)
        *dataSize = length;
    if (data.empty())
        return kSuccess;
    if (length > data.size())
        return kMoreData;
    if (length > 0)
        std::memcpy(data.data(), bytes.data() + kHeaderSize, length);
    return kSuccess;
}

Status SetValue(const Key& key, std::wstring_view name, std::uint32_t type,
                std::span<const std::byte> data) {
    if (!key.IsOpen())
        return kInvalidHandle;
    if (!(key.access_ & kSetValue))
        return kAccessDenied;
    const std::string file = ValueFileName(name);
    if (file.size() > kMaxFileName)
        return kInvalidParameter;

    std::vector<char> bytes(kMagic, kMagic + sizeof kMagic);
    // Lowest byte first, as QueryValue reads it: type 4 is stored as 04 00 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((type >> shift) & 0xFF));
    const auto* raw = reinterpret_cast<const char*>(data.data());
    bytes.insert(bytes.end(), raw, raw + data.size());

    std::string temp;
    Fd fd;
    // Only a name already taken is tried again, with a new name, up to eight times. The temporary
    // file sits in the key's own folder because a rename cannot cross file systems.
    for (int attempt = 0; attempt < 8 && fd.Get() < 0; ++attempt) {
        temp = TempFileName();
        fd.Reset(::openat(key.fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.Get() < 0 && errno != EEXIST)
            return kAccessDenied;
    }
    if (fd.Get() < 0)
        return kAccessDenied;
    // The umask must not narrow what other users of the store may read.
    const bool written = WriteAll(fd.Get(), bytes) && ::fchmod(fd.Get(), 0644) == 0 &&
                         ::fsync(fd.Get()) == 0 && ::close(fd.Release()) == 0;
    // The chain above stops at its first failure, so the rename runs only after the bytes are
    // synced and the file is closed. On failure the temporary file is removed; if close was not
    // reached, `fd` still closes the descriptor.
    if (!written || ::renameat(key.fd_, temp.c_str(), key.fd_, file.c_str()) != 0) {
        ::unlinkat(key.fd_, temp.c_str(), 0);
        return kAccessDenied;
    }
    // Makes the rename itself durable; some file systems refuse to sync a folder.
    ::fsync(key.fd_);
    return kSuccess;
}

Status CloseKey(Key& key) {
    if (!key.IsOpen())
        return kInvalidHandle;
    ::close(key.fd_);
    // Makes a second call return kInvalidHandle instead of closing a number that may by then
    // belong to another file.
    key.fd_ = -1;
    key.access_ = 0;
    return kSuccess;
}

std::vector<std::byte> ToSzData(std::wstring_view text) {
    std::vector<std::byte> out;
    out.reserve(text.size() * 2);
    auto unit = [&out](std::uint32_t u) {
        out.push_back(static_cast<std::byte>(u & 0xFF));
        out.push_back(static_cast<std::byte>((u >> 8) & 0xFF));
    };
    for (wchar_t wc : text) {
        auto c = static_cast<std::uint32_t>(wc);
        if (c > 0x10FFFF)
            c = 0xFFFD;
        // Beyond U+FFFF a character takes two units: 1F600 less 10000 is F600, giving D83D and
        // DE00, stored as 3D D8 00 DE.
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(0xD800 | (c >> 10));
            unit(0xDC00 | (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

std::wstring FromSzData(std::span<const std::byte> data) {
    std::wstring out;
    const std::size_t units = data.size() / 2;
    auto at = [&data](std::size_t i) {
        return static_cast<std::uint32_t>(data[2 * i]) |
               (static_cast<std::uint32_t>(data[2 * i + 1]) << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = at(i);
        if (u == 0)
            break;
        // The bound is tested before at(i + 1) is read, so a high surrogate at the end falls to
        // the next branch. D83D DE00 gives 10000 + F400 + 200 = 1F600, and the extra step skips
        // the low half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && at(i + 1) >= 0xDC00 &&
            at(i + 1) <= 0xDFFF) {
            out.push_back(
                static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (at(i + 1) - 0xDC00)));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out.push_back(L'\uFFFD');
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

}  // namespace registry

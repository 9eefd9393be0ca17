// A small file-backed registry: keys, their values and the calls that create, open, read
// and write them.
//
// The store is a folder: NORVANE_REGISTRY_DIR when set, else /var/lib/norvane/registry for
// root and $XDG_STATE_HOME/norvane/registry (default ~/.local/state/norvane/registry) for
// an ordinary user. A hive is a folder in it, a key a folder below its parent, and a value
// a file in its key's folder that holds the value's type and its bytes as stored. Key and
// value names match exactly as written.
//
// Every value write replaces the whole file atomically (temporary file, fsync, rename), so
// a reader, or the next run after a process died mid-write, finds either the old or the new
// value. A store that cannot be written gives kAccessDenied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

// Results carry the system's error numbers.
enum Status : std::uint32_t {
    kSuccess = 0,
    kFileNotFound = 2,
    kAccessDenied = 5,
    kInvalidHandle = 6,
    kInvalidParameter = 87,
    kMoreData = 234,
    kCorrupt = 1015,  // a value file that this store did not write
};

enum class Hive { kLocalMachine };

// What a key handle may do. Creating or opening a key for writing fails when its folder
// cannot be written; reading and writing values check the handle's rights.
enum Access : std::uint32_t {
    kQueryValue = 0x1,
    kSetValue = 0x2,
    kCreateSubKey = 0x4,
    kKeyRead = kQueryValue,
    kKeyWrite = kSetValue | kCreateSubKey,
    kKeyAllAccess = kKeyRead | kKeyWrite,
};

enum class Disposition { kCreatedNewKey = 1, kOpenedExistingKey = 2 };

// Value types, numbered as the stored data is.
enum ValueType : std::uint32_t {
    kTypeNone = 0,
    kTypeSz = 1,  // UTF-16LE text
    kTypeBinary = 3,
    kTypeDword = 4,
};

// An open key. Closing it (CloseKey, or the destructor) releases the folder it holds.
class Key {
public:
    Key() = default;
    ~Key();
    Key(Key&& other) noexcept;
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }

private:
    friend Status CreateKey(Hive, std::wstring_view, std::uint32_t, Key&, Disposition*);
    friend Status OpenKey(Hive, std::wstring_view, std::uint32_t, Key&);
    friend Status QueryValue(const Key&, std::wstring_view, std::uint32_t*, std::span<std::byte>,
                             std::size_t*);
    friend Status SetValue(const Key&, std::wstring_view, std::uint32_t,
                           std::span<const std::byte>);
    friend Status CloseKey(Key&);

    int fd_ = -1;
    std::uint32_t access_ = 0;
};

// The store's folder for this process (see above).
[[nodiscard]] std::string StoreFolder();

// Creates the key `subKey` ("A\B\C", components separated by backslashes) and every
// missing key above it, or opens it when it exists; `disposition` (may be null) says
// which. On failure `key` is left closed.
Status CreateKey(Hive hive, std::wstring_view subKey, std::uint32_t access, Key& key,
                 Disposition* disposition);

// Opens an existing key: kFileNotFound when it does not exist.
Status OpenKey(Hive hive, std::wstring_view subKey, std::uint32_t access, Key& key);

// Reads the value `name`: its type into `type` and its bytes into `data`, and its length in
// bytes into `dataSize` (both outputs may be null). When the value is longer than `data`,
// the result is kMoreData and `data` is left untouched; an empty `data` only asks for the
// type and length. kFileNotFound when there is no such value.
Status QueryValue(const Key& key, std::wstring_view name, std::uint32_t* type,
                  std::span<std::byte> data, std::size_t* dataSize);

// Stores the value `name` with its type and exactly these bytes, replacing any value of
// that name.
Status SetValue(const Key& key, std::wstring_view name, std::uint32_t type,
                std::span<const std::byte> data);

// kInvalidHandle when the key was not open.
Status CloseKey(Key& key);

// REG_SZ data: the text as UTF-16LE, two bytes per unit, no terminator added.
[[nodiscard]] std::vector<std::byte> ToSzData(std::wstring_view text);
// The text of REG_SZ data up to its first NUL unit, never beyond its bytes (an odd last
// byte is ignored). Unpaired surrogates become U+FFFD.
[[nodiscard]] std::wstring FromSzData(std::span<const std::byte> data);

}  // namespace registry

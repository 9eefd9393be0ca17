/*
 * Finds embedded resources by reading an ELF file's section table and taking out one named
 * section. ReadResourceSection checks the file's identification and chooses the 32-bit or 64-bit
 * layout, FindSection reads the section's bytes, and Pick decodes them and copies out the entry
 * asked for. Load repeats this on every call, while LoadOwn keeps the running executable's section
 * in a static that its callers share. ReadVersionBlock fetches its text through Load and hands it
 * to ParseVersionBlock.
 */
#include "platform/os/Resource.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/os/ResourceFormat.h"
#include "platform/os/Utf8.h"

namespace resource {
namespace {

constexpr const char* kSectionName = ".norvane_rsrc";

// Fills the whole buffer or fails; reaching the end of the file early is a failure. pread does not
// move the file position, so calls may come in any order.
bool ReadAt(int fd, std::uint64_t offset, void* buf, std::size_t size) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

template <typename Ehdr, typename Shdr>
std::optional<std::vector<std::uint8_t>> FindSection(int fd) {
    Ehdr eh{};
    // The table is read straight into an array of Shdr, so the entry size must match exactly, and
    // the index of the name table must lie inside the table.
    if (!ReadAt(fd, 0, &eh, sizeof eh) || eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 ||
        eh.e_shstrndx >= eh.e_shnum) {
        return std::nullopt;
    }
    std::vector<Shdr> sections(eh.e_shnum);
    if (!ReadAt(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Shdr))) {
        return std::nullopt;
    }
    const Shdr& strtab = sections[eh.e_shstrndx];
    // Limits the allocation below to 16 MiB, whatever size the header claims.
    if (strtab.sh_size > (1u << 24))
        return std::nullopt;
    // The extra NUL ends the last name even if the table does not, so strcmp stays inside the
    // buffer.
    std::vector<char> names(strtab.sh_size + 1, '\0');
    if (!ReadAt(fd, strtab.sh_offset, names.data(), strtab.sh_size))
        return std::nullopt;
    for (const Shdr& s : sections) {
        if (s.sh_name >= strtab.sh_size || std::strcmp(&names[s.sh_name], kSectionName) != 0) {
            continue;
        }
        // A section with the right name but another type, or larger than 4 GiB, ends the search
        // instead of being skipped.
        if (s.sh_type != SHT_PROGBITS || s.sh_size > (std::uint64_t{1} << 32))
            return std::nullopt;
        std::vector<std::uint8_t> data(s.sh_size);
        if (!ReadAt(fd, s.sh_offset, data.data(), data.size()))
            return std::nullopt;
        return data;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ReadResourceSection(const std::wstring& path) {
    int fd = open(pathconv::ToNative(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    unsigned char ident[EI_NIDENT] = {};
    std::optional<std::vector<std::uint8_t>> result;
    if (ReadAt(fd, 0, ident, sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0 &&
        ident[EI_DATA] == ELFDATA2LSB) {
        if (ident[EI_CLASS] == ELFCLASS64)
            result = FindSection<Elf64_Ehdr, Elf64_Shdr>(fd);
        if (ident[EI_CLASS] == ELFCLASS32)
            result = FindSection<Elf32_Ehdr, Elf32_Shdr>(fd);
    }
    close(fd);
    return result;
}

std::optional<std::vector<std::uint8_t>> Pick(const std::vector<std::uint8_t>& section,
                                              std::string_view type, std::uint32_t id) {
    // The section is aligned and may carry padding after the blob.
    auto views = DecodeBlob(section);
    if (!views)
        return std::nullopt;
    // The first match counts. It is copied because the views point into `section`, which may not
    // outlive the call.
    for (const auto& v : *views) {
        if (v.type == type && v.id == id) {
            return std::vector<std::uint8_t>(v.data.begin(), v.data.end());
        }
    }
    return std::nullopt;
}

}  // namespace

std::wstring ExecutablePath() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink adds no NUL and cuts without notice, so a result that fills the buffer may be
    // incomplete and counts as unknown.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size())
        return {};
    buf.resize(static_cast<std::size_t>(n));
    return pathconv::FromNative(buf);
}

std::optional<std::vector<std::uint8_t>> Load(const std::wstring& modulePath, std::string_view type,
                                              std::uint32_t id) {
    auto section = ReadResourceSection(modulePath);
    if (!section)
        return std::nullopt;
    return Pick(*section, type, id);
}

std::optional<std::vector<std::uint8_t>> LoadOwn(std::string_view type, std::uint32_t id) {
    static std::once_flag once;
    static std::optional<std::vector<std::uint8_t>> section;
    // Threads that arrive during the first read wait for it. A failed read is kept too, so later
    // calls return empty without trying again.
    std::call_once(once, [] { section = ReadResourceSection(ExecutablePath()); });
    if (!section)
        return std::nullopt;
    return Pick(*section, type, id);
}

// Lines without "=" are skipped, so text with no usable line still gives a block, with its
// defaults.
std::optional<VersionBlock> ParseVersionBlock(std::string_view text) {
    VersionBlock block;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        if (key == "FileVersion") {
            unsigned v[4] = {};
            char tail = 0;
            std::string s(value);
            if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) == 4) {
                for (int i = 0; i < 4; ++i)
                    block.fileVersion[i] = static_cast<std::uint16_t>(v[i]);
                block.hasFixedVersion = true;
            }
        } else if (key == "Translation") {
            block.hasTranslation = !value.empty();
        }
        // Keys handled above are stored here as well; a repeated key keeps its last value.
        block.strings[utf8::Decode(key)] = utf8::Decode(value);
    }
    return block;
}

std::optional<VersionBlock> ReadVersionBlock(const std::wstring& modulePath) {
    auto bytes = Load(modulePath, kVersionType, kVersionId);
    if (!bytes)
        return std::nullopt;
    return ParseVersionBlock(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace resource

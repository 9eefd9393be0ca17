// Packs files into the resource blob that the build links into an executable.
// Usage: norvane-respack OUT TYPE:ID:FILE...
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/os/ResourceFormat.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: norvane-respack OUT TYPE:ID:FILE...\n");
        return 2;
    }
    std::vector<resource::Entry> entries;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Only the first two colons split, so FILE may contain more. "PNG:12:a:b" gives a = 3 and
        // b = 6, hence the type "PNG", the id 12 and the file "a:b". Without a first colon b
        // becomes npos as well, so one test catches both missing colons.
        auto a = arg.find(':');
        auto b = a == std::string::npos ? a : arg.find(':', a + 1);
        if (b == std::string::npos) {
            std::fprintf(stderr, "respack: bad entry %s\n", argv[i]);
            return 2;
        }
        resource::Entry e;
        e.type = arg.substr(0, a);
        e.id = static_cast<std::uint32_t>(
            std::strtoul(arg.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
        std::ifstream in(arg.substr(b + 1), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "respack: cannot read %s\n", arg.substr(b + 1).c_str());
            return 1;
        }
        e.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        entries.push_back(std::move(e));
    }
    // OUT is opened only after every input has been read, so a bad entry leaves an existing OUT
    // untouched. With no entries at all a blob is still written.
    auto blob = resource::EncodeBlob(entries);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.data()),
              static_cast<std::streamsize>(blob.size()));
    return out.good() ? 0 : 1;
}

// The ZIP reader: any archive opens or fails cleanly, and every entry reads
// or fails cleanly within the limits, once for each copy of a name.
#include <cstdint>
#include <string>

#include "nimbrel/file_inspector/zip_reader.hpp"

namespace fi = nimbrel::file_inspector;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fi::ExtractLimits limits;
    limits.max_entry_bytes = 4 << 20;
    limits.max_inflated_bytes = 16 << 20;
    limits.max_output_bytes = 4 << 20;
    limits.max_archive_entries = 4096;
    auto zip = fi::ZipArchive::open(fi::ByteView(data, size), limits);
    if (!zip) return 0;
    std::vector<std::string> names;
    for (const auto& e : zip->entries()) names.push_back(e.name);
    (void)fi::read_each_copy(*zip, limits.max_output_bytes, [&](fi::ZipArchive& z) -> nimbrel::Result<std::string> {
        std::string all;
        for (const auto& n : names) {
            auto r = z.read_text(n);
            if (r) all += *r;
            if (all.size() > limits.max_output_bytes) return nimbrel::fail("too much");
        }
        return all;
    });
    return 0;
}

#pragma once
// A read-only ZIP reader over an archive held in memory: central directory
// (ZIP64 included), stored, deflate (zlib, raw) and zstd (method 93) entries,
// CRC-32 checked. Entry names are lookup keys only; nothing touches the file system.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace nimbrel::file_inspector {

struct ZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;  // an upper bound only, never preallocated blindly
    std::uint64_t local_header_offset = 0;
};

class ZipArchive {
public:
    // The bytes must outlive the archive. Fails with "not a ZIP archive: ..."
    // or "corrupt ZIP archive: ..." messages.
    static Result<ZipArchive> open(ByteView bytes, const ExtractLimits& limits = {});

    const std::vector<ZipEntry>& entries() const { return entries_; }
    const ZipEntry* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    // The whole entry, inflated and CRC-checked. Counts against the archive's
    // inflation budget (ExtractLimits::max_inflated_bytes).
    Result<std::string> read(std::string_view name);
    // As read, then checked to be UTF-8.
    Result<std::string> read_text(std::string_view name);

private:
    ZipArchive() = default;
    Result<std::string> inflate_entry(const ZipEntry& e);

    ByteView bytes_;
    ExtractLimits limits_;
    std::vector<ZipEntry> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::size_t inflated_total_ = 0;
};

}  // namespace nimbrel::file_inspector

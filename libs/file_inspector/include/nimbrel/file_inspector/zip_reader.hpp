#pragma once
// A read-only ZIP reader over an archive held in memory: central directory
// (ZIP64 included), stored, deflate (zlib, raw) and zstd (method 93) entries,
// CRC-32 checked. Entry names are lookup keys only; nothing touches the file system.
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // The selected copy of the entries of that name (see select_copy).
    const ZipEntry* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }

    // Several entries may share one name, and readers disagree on which one
    // counts (some take the first, most the last). Lookups answer with the
    // k-th entry of each name, or the last where a name has fewer; a document
    // is read once per copy (read_each_copy) so that each of them is seen.
    void select_copy(std::size_t k);
    // Whether a name looked up since select_copy has an entry after the
    // selected one, so that another pass would read something new.
    bool further_copies_seen() const { return further_copies_seen_; }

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
    // Entry indices grouped by name, in archive order within a name; the
    // index maps a name to its group (first position, count).
    std::vector<std::size_t> by_name_;
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> index_;
    std::size_t copy_ = 0;
    mutable bool further_copies_seen_ = false;
    std::size_t inflated_total_ = 0;
};

// Runs `read` once per copy of the duplicated names it looks up (once for a
// well-formed archive) and joins the texts, so that the detectors see the
// text of every entry whichever copy another reader would pick. The joined
// text stays within `max_output_bytes`.
Result<std::string> read_each_copy(ZipArchive& zip, std::size_t max_output_bytes,
                                   const std::function<Result<std::string>(ZipArchive&)>& read);

}  // namespace nimbrel::file_inspector

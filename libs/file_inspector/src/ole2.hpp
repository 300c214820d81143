#pragma once
// A read-only compound-file (OLE2) reader over bytes held in memory: header,
// FAT with its DIFAT, mini FAT and mini stream, the directory tree, streams.
// The container of the 97-2003 office formats. Every chain is walked
// iteratively with a visited set, so loops and cycles fail instead of spinning,
// and nothing is allocated beyond what the file's own bytes can fill.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace nimbrel::file_inspector::ole2 {

inline constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

struct DirEntry {
    std::string name;       // UTF-8
    std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    std::uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
};

bool is_compound_file(ByteView bytes);

class CompoundFile {
public:
    // The bytes must outlive the reader. Fails with "not a compound file: …"
    // or "corrupt compound file: …".
    static Result<CompoundFile> open(ByteView bytes, const ExtractLimits& limits = {});

    // The members of a storage (the root is entry 0), in directory-tree order.
    Result<std::vector<std::uint32_t>> children(std::uint32_t storage) const;
    // A stream directly in the root storage, names compared case-insensitively
    // as the format does; nullptr when there is none.
    const DirEntry* find(std::string_view name) const;
    Result<std::string> read(const DirEntry& stream) const;

    const std::vector<DirEntry>& entries() const { return entries_; }

private:
    CompoundFile() = default;
    Result<std::string> read_chain(std::uint32_t start, std::uint64_t size, bool mini, std::string_view what) const;

    ByteView bytes_;
    ExtractLimits limits_;
    std::uint32_t sector_shift_ = 9;
    std::uint32_t mini_cutoff_ = 4096;
    std::vector<std::uint32_t> fat_;
    std::vector<std::uint32_t> mini_fat_;
    std::string mini_stream_;
    std::vector<DirEntry> entries_;
    std::vector<std::uint32_t> root_children_;
};

}  // namespace nimbrel::file_inspector::ole2

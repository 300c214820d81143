/*
 * Parses an OLE2 compound file held in memory and reads its streams by walking sector chains. open
 * checks the header, gathers the FAT sector numbers from the header and the DIFAT chain, loads the
 * FAT, reads the directory chain into DirEntry records, and loads the mini FAT and the root
 * entry's mini stream. read chooses the mini or regular chain by comparing a stream's size with
 * the header's cut-off. read_chain then follows FAT links with a visited set and byte limits.
 * children lists a storage's members by walking the left/right sibling tree.
 */
#include "ole2.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "binary_text.hpp"
#include "nimbrel/base/text.hpp"

namespace nimbrel::file_inspector::ole2 {
namespace {

// Sector numbers above this value are special markers rather than real sectors.
constexpr std::uint32_t kMaxRegSect = 0xFFFFFFFA;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSect = 0xFFFFFFFF;
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kDirEntrySize = 128;
constexpr std::uint32_t kMiniShift = 6;

// Wraps a reason in the corrupt-compound-file prefix used for every structural error in this file.
Error corrupt(std::string_view what) { return Error(fmt::format("corrupt compound file: {}", what)); }

}  // namespace

// Compares the first eight bytes with the fixed signature; shorter input is never accepted as a
// compound file.
bool is_compound_file(ByteView b) {
    static constexpr std::uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    return b.size() >= 8 && std::equal(kSig, kSig + 8, b.begin());
}

Result<CompoundFile> CompoundFile::open(ByteView bytes, const ExtractLimits& limits) {
    if (!is_compound_file(bytes)) return fail("not a compound file: signature missing");
    // The 512-byte header must be present in full before any of its fields is read.
    if (bytes.size() < kHeaderSize) return std::unexpected(corrupt("truncated header"));
    const std::string_view s = char_view(bytes);
    CompoundFile cf;
    cf.bytes_ = bytes;
    cf.limits_ = limits;
    const std::uint16_t major = bin::u16(s, 0x1A);
    cf.sector_shift_ = bin::u16(s, 0x1E);
    if (bin::u16(s, 0x1C) != 0xFFFE) return std::unexpected(corrupt("byte order mark missing"));
    // Only version 3 with 512-byte sectors and version 4 with 4096-byte sectors are accepted.
    if (!((major == 3 && cf.sector_shift_ == 9) || (major == 4 && cf.sector_shift_ == 12)))
        return std::unexpected(corrupt(fmt::format("version {} with {}-bit sectors", major, cf.sector_shift_)));
    // The mini sector shift must equal kMiniShift, which read_chain uses to size mini units.
    if (bin::u16(s, 0x20) != kMiniShift) return std::unexpected(corrupt("mini sectors are not 64 bytes"));
    const std::size_t ssize = std::size_t{1} << cf.sector_shift_;
    // Each sector holds ssize/4 32-bit entries, so a 512-byte sector holds 128.
    const std::size_t per_sector = ssize / 4;
    // Sectors that at least start inside the file: a chain can name no other.
    const std::size_t sectors = (bytes.size() - 1) / ssize;
    const std::uint32_t fat_count = bin::u32(s, 0x2C);
    const std::uint32_t dir_start = bin::u32(s, 0x30);
    cf.mini_cutoff_ = bin::u32(s, 0x38);
    const std::uint32_t minifat_start = bin::u32(s, 0x3C);
    const std::uint32_t minifat_count = bin::u32(s, 0x40);
    std::uint32_t difat_next = bin::u32(s, 0x44);
    const std::uint32_t difat_count = bin::u32(s, 0x48);
    // A FAT that needs more sectors than the file has is rejected before any space is reserved for
    // it.
    if (fat_count > sectors)
        return std::unexpected(corrupt(fmt::format("{} FAT sectors in a file of {}", fat_count, sectors)));

    // Returns sector n only when it lies wholly inside the file: sector n starts at (n+1)*ssize,
    // after the header, so with 512-byte sectors sector 0 needs at least 1024 bytes.
    auto full_sector = [&](std::uint32_t n) -> Result<std::string_view> {
        if (n > kMaxRegSect || (std::size_t{n} + 2) * ssize > bytes.size())
            return std::unexpected(corrupt(fmt::format("sector {} lies beyond the end of the file (truncated?)", n)));
        return s.substr((std::size_t{n} + 1) * ssize, ssize);
    };

    // The DIFAT: 109 FAT sector numbers in the header, the rest in a chain of
    // DIFAT sectors whose last slot links to the next.
    std::vector<std::uint32_t> fat_sectors;
    fat_sectors.reserve(fat_count);
    // Takes up to 109 FAT sector numbers from the header, four bytes each, starting at offset
    // 0x4C.
    for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i)
        fat_sectors.push_back(bin::u32(s, 0x4C + 4 * i));
    std::vector<bool> seen_difat(sectors, false);
    // Walks the DIFAT only while FAT sector numbers are still missing, and through at most
    // difat_count sectors.
    for (std::uint32_t walked = 0; fat_sectors.size() < fat_count; ++walked) {
        if (difat_next == kEndOfChain || difat_next == kFreeSect || walked >= difat_count)
            return std::unexpected(corrupt("DIFAT chain ends before all FAT sectors are named"));
        auto sec = full_sector(difat_next);
        if (!sec) return std::unexpected(std::move(sec.error()));
        // A successful full_sector keeps difat_next below sectors, so this index is in range;
        // reaching a sector a second time means the chain loops.
        if (seen_difat[difat_next]) return std::unexpected(corrupt("DIFAT chain loops"));
        seen_difat[difat_next] = true;
        // Every four-byte slot except the last holds a FAT sector number, which gives 127 per
        // 512-byte sector.
        for (std::size_t i = 0; i + 1 < per_sector && fat_sectors.size() < fat_count; ++i)
            fat_sectors.push_back(bin::u32(*sec, 4 * i));
        difat_next = bin::u32(*sec, ssize - 4);
    }
    // The FAT is the concatenation of every FAT sector's entries, indexed by sector number.
    cf.fat_.reserve(fat_sectors.size() * per_sector);
    for (std::uint32_t n : fat_sectors) {
        auto sec = full_sector(n);
        if (!sec) return std::unexpected(std::move(sec.error()));
        for (std::size_t i = 0; i < per_sector; ++i) cf.fat_.push_back(bin::u32(*sec, 4 * i));
    }

    // The directory: a regular chain of 128-byte entries. Its size is not
    // stored (version 3), so the chain itself bounds it.
    auto dir = cf.read_chain(dir_start, UINT64_MAX, false, "directory");
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Trailing bytes that fall short of a full 128-byte entry are ignored.
    const std::size_t count = dir->size() / kDirEntrySize;
    if (count == 0) return std::unexpected(corrupt("empty directory"));
    cf.entries_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view e = std::string_view(*dir).substr(i * kDirEntrySize, kDirEntrySize);
        DirEntry d;
        // The stored name length is in bytes and capped at 64; a 10-character name stored as 22
        // bytes decodes 20 bytes once the NUL is dropped.
        std::size_t name_bytes = std::min<std::size_t>(bin::u16(e, 64), 64);
        if (name_bytes >= 2) name_bytes -= 2;  // the terminating NUL
        bin::append_utf16le(d.name, e.substr(0, name_bytes));
        d.type = static_cast<std::uint8_t>(e[66]);
        d.left = bin::u32(e, 68);
        d.right = bin::u32(e, 72);
        d.child = bin::u32(e, 76);
        d.start = bin::u32(e, 116);
        d.size = bin::u64(e, 120);
        if (major == 3) d.size &= 0xFFFFFFFF;  // the high half is undefined in version 3
        cf.entries_.push_back(std::move(d));
    }
    // Entry 0 must be the root (type 5), since both the mini stream and the top-level members come
    // from it.
    if (cf.entries_[0].type != 5) return std::unexpected(corrupt("the first directory entry is not the root"));

    // Streams below the cut-off live in the mini stream (held by the root
    // entry) and are chained by the mini FAT.
    if (minifat_count > sectors) return std::unexpected(corrupt("mini FAT larger than the file"));
    // Without a mini FAT the mini stream stays empty, and any mini chain then fails as lying
    // outside the FAT.
    if (minifat_start != kEndOfChain && minifat_start != kFreeSect) {
        auto mf = cf.read_chain(minifat_start, UINT64_MAX, false, "mini FAT");
        if (!mf) return std::unexpected(std::move(mf.error()));
        cf.mini_fat_.reserve(mf->size() / 4);
        for (std::size_t i = 0; i + 4 <= mf->size(); i += 4) cf.mini_fat_.push_back(bin::u32(*mf, i));
        const DirEntry& root = cf.entries_[0];
        // The mini stream is the root entry's regular chain, read up to the root's declared size.
        auto ms = cf.read_chain(root.start, root.size, false, "mini stream");
        if (!ms) return std::unexpected(std::move(ms.error()));
        cf.mini_stream_ = std::move(*ms);
    }
    // The root's members are computed once here, so find does not have to walk the tree again.
    auto kids = cf.children(0);
    if (!kids) return std::unexpected(std::move(kids.error()));
    cf.root_children_ = std::move(*kids);
    return cf;
}

// Follows a chain from start through fat_ or mini_fat_ and appends each unit. A size of UINT64_MAX
// means unknown: the end marker stops the walk and every unit must be whole. Otherwise exactly
// size bytes are taken, and the last unit may be partial.
Result<std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size, bool mini,
                                             std::string_view what) const {
    auto corrupt = [&](std::string_view problem) {
        return Error(fmt::format("corrupt compound file: {}: {}", what, problem));
    };
    const std::vector<std::uint32_t>& fat = mini ? mini_fat_ : fat_;
    const std::size_t unit = std::size_t{1} << (mini ? kMiniShift : sector_shift_);
    const std::string_view data = mini ? std::string_view(mini_stream_) : char_view(bytes_);
    // A regular sector n starts after the header sector; mini sectors are
    // packed from the start of the mini stream.
    auto offset_of = [&](std::uint32_t n) { return mini ? std::size_t{n} * unit : (std::size_t{n} + 1) * unit; };
    // A declared size larger than the data or the entry limit is rejected before memory is
    // reserved for it.
    if (size != UINT64_MAX && size > data.size())
        return std::unexpected(
            corrupt(fmt::format("{} bytes declared in {} bytes of data (truncated?)", size, data.size())));
    if (size != UINT64_MAX && size > limits_.max_entry_bytes)
        return std::unexpected(corrupt(fmt::format("stream exceeds the {}-byte limit", limits_.max_entry_bytes)));
    std::string out;
    if (size != UINT64_MAX) out.reserve(static_cast<std::size_t>(size));
    // One flag per FAT entry marks sectors already used, so a looping chain fails instead of
    // spinning.
    std::vector<bool> seen(fat.size(), false);
    std::uint32_t n = start;
    while (out.size() < size) {
        if (n == kEndOfChain) {
            if (size == UINT64_MAX) break;
            return std::unexpected(corrupt(fmt::format("sector chain ends after {} of {} bytes", out.size(), size)));
        }
        if (n >= fat.size()) return std::unexpected(corrupt(fmt::format("sector {} is outside the FAT", n)));
        if (seen[n]) return std::unexpected(corrupt("sector chain loops"));
        seen[n] = true;
        const std::size_t at = offset_of(n);
        if (at >= data.size())
            return std::unexpected(corrupt(fmt::format("sector {} lies beyond the end of the file (truncated?)", n)));
        // Worked case: a 100-byte mini stream takes 64 bytes from its first sector and 36 from its
        // second, and then the loop ends.
        std::size_t take = std::min(unit, data.size() - at);
        if (size != UINT64_MAX)
            take = std::min<std::size_t>(take, static_cast<std::size_t>(size - out.size()));
        else if (take < unit)
            return std::unexpected(corrupt(fmt::format("sector {} is cut short (truncated?)", n)));
        if (out.size() + take > limits_.max_entry_bytes)
            return std::unexpected(corrupt(fmt::format("stream exceeds the {}-byte limit", limits_.max_entry_bytes)));
        out.append(data.substr(at, take));
        // The data ran out before the unit was full while bytes are still owed, so the stream
        // counts as truncated.
        if (take < unit && out.size() < size)
            return std::unexpected(corrupt(fmt::format("sector {} is cut short (truncated?)", n)));
        n = fat[n];
    }
    return out;
}

// In-order walk of the sibling tree under a storage's child link, returning entry indices.
Result<std::vector<std::uint32_t>> CompoundFile::children(std::uint32_t storage) const {
    if (storage >= entries_.size()) return std::unexpected(corrupt("no such storage"));
    // The members form a binary tree through left and right siblings; an
    // explicit stack walks it in order, and a visited set turns a cycle (or a
    // node shared by two parents) into an error instead of an endless walk.
    std::vector<std::uint32_t> out, stack;
    std::vector<bool> seen(entries_.size(), false);
    seen[storage] = true;
    std::uint32_t n = entries_[storage].child;
    while (n != kNoStream || !stack.empty()) {
        while (n != kNoStream) {
            if (n >= entries_.size())
                return std::unexpected(corrupt(fmt::format("directory entry {} does not exist", n)));
            if (seen[n]) return std::unexpected(corrupt("directory tree has a cycle"));
            seen[n] = true;
            stack.push_back(n);
            n = entries_[n].left;
        }
        n = stack.back();
        stack.pop_back();
        out.push_back(n);
        n = entries_[n].right;
    }
    return out;
}

// Searches only the root's direct members and skips any entry that is not a stream, comparing
// names case-insensitively in ASCII.
const DirEntry* CompoundFile::find(std::string_view name) const {
    for (std::uint32_t i : root_children_)
        if (entries_[i].type == 2 && iequals_ascii(entries_[i].name, name)) return &entries_[i];
    return nullptr;
}

Result<std::string> CompoundFile::read(const DirEntry& e) const {
    // Streams smaller than the header's cut-off live in the mini stream: with a 4096 cut-off, a
    // 4000-byte stream is read in 64-byte mini sectors and a 4096-byte one from regular sectors.
    const bool mini = e.size < mini_cutoff_;
    if (mini && mini_stream_.size() < e.size)
        return std::unexpected(corrupt(fmt::format("stream '{}' lies beyond the mini stream", e.name)));
    return read_chain(e.start, e.size, mini, fmt::format("stream '{}'", e.name));
}

}  // namespace nimbrel::file_inspector::ole2

/*
 * Reads a ZIP archive held in memory. open finds the end of central directory record and follows
 * the ZIP64 record when a field is saturated. It checks the entry count and directory bounds
 * against ExtractLimits, then builds the entry list and an index sorted by name. find and
 * select_copy choose which of several same-named entries a lookup returns, and read_each_copy runs
 * a reader once per copy and joins the results. inflate_entry checks the local header and decodes
 * stored, deflate or zstd data under a per-entry cap and the archive-wide budget kept in
 * inflated_total_. It then checks the size and the CRC-32.
 */
#include "nimbrel/file_inspector/zip_reader.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "nimbrel/base/text.hpp"

namespace nimbrel::file_inspector {
namespace {

// Record signatures fixed by the ZIP format, compared as little-endian 32-bit words.
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
// The end record's fixed part; the comment after it holds at most 0xFFFF bytes, since its length
// is a 16-bit field.
constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodZstd = 93;
// Method 99 marks AES-encrypted entries, which are refused like those carrying an encryption flag.
constexpr std::uint16_t kMethodAes = 99;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
// The least a successful read is charged against the inflation budget.
constexpr std::size_t kMinReadCharge = 1024;

// Little-endian readers; they do no bounds checking of their own.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

// Entry names come from the upload; keep messages and logs printable.
std::string shown(std::string_view name) { return escape_control_chars(name); }

// Compares the length with what remains after offset instead of forming offset + length, which
// could wrap. With size 100, offset 90 and length 20, the check fails because 20 > 10.
bool in_bounds(std::uint64_t offset, std::uint64_t length, std::size_t size) {
    return offset <= size && length <= size - offset;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(ByteView bytes, const ExtractLimits& limits) {
    const std::uint8_t* d = bytes.data();
    const std::size_t n = bytes.size();
    if (n < kEocdSize) return fail("not a ZIP archive: too short to hold an end of central directory record");

    // The end record sits in the last 22 + 65535 bytes; take the last match
    // whose comment length reaches exactly to the end, else the last match.
    std::size_t lowest = n > kEocdSize + kMaxComment ? n - kEocdSize - kMaxComment : 0;
    std::size_t eocd = SIZE_MAX, fallback = SIZE_MAX;
    // Scans backward from the last position where 22 bytes still fit. "i-- > lowest" tests before
    // decrementing, so with n = 22 the only candidate is i = 0.
    for (std::size_t i = n - kEocdSize + 1; i-- > lowest;) {
        if (le32(d + i) != kEocdSig) continue;
        if (fallback == SIZE_MAX) fallback = i;
        // Bytes 20–21 hold the comment length. A match whose comment ends exactly at the last byte
        // is preferred, since the signature bytes can also occur inside data or a comment.
        if (i + kEocdSize + le16(d + i + 20) == n) {
            eocd = i;
            break;
        }
    }
    if (eocd == SIZE_MAX) eocd = fallback;
    if (eocd == SIZE_MAX) return fail("not a ZIP archive: no end of central directory record");

    // Entry count, directory size and directory offset sit at offsets 10, 12 and 16.
    std::uint64_t count = le16(d + eocd + 10);
    std::uint64_t cd_size = le32(d + eocd + 12);
    std::uint64_t cd_offset = le32(d + eocd + 16);
    // Nonzero disk numbers, or an entries-on-this-disk count that differs from the total, mean a
    // spanned archive.
    if (le16(d + eocd + 4) != 0 || le16(d + eocd + 6) != 0 || le16(d + eocd + 8) != count)
        return fail("corrupt ZIP archive: multi-volume archives are not supported");

    // The ZIP64 locator occupies the 20 bytes just before the end record and stores the ZIP64
    // record's offset at byte 8; 56 bytes covers the fields read at 32, 40 and 48. With a
    // saturated field and no locator, the saturated values are kept and the bounds checks below
    // decide.
    if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 &&
        le32(d + eocd - 20) == kZip64LocatorSig) {
        std::uint64_t rec = le64(d + eocd - 20 + 8);
        if (!in_bounds(rec, 56, n) || le32(d + rec) != kZip64EocdSig)
            return fail("corrupt ZIP archive: ZIP64 end of central directory record out of bounds");
        count = le64(d + rec + 32);
        cd_size = le64(d + rec + 40);
        cd_offset = le64(d + rec + 48);
    }
    // Checked before any reservation, so a huge declared count cannot drive an allocation.
    if (count > limits.max_archive_entries)
        return fail(
            fmt::format("corrupt ZIP archive: {} entries exceed the limit of {}", count, limits.max_archive_entries));
    if (!in_bounds(cd_offset, cd_size, n)) return fail("corrupt ZIP archive: central directory out of bounds");
    // Each central record takes at least 46 bytes: a count that cannot fit is a lie.
    if (count > cd_size / 46) return fail("corrupt ZIP archive: central directory is truncated");

    ZipArchive zip;
    zip.bytes_ = bytes;
    zip.limits_ = limits;
    // Here count is at most cd_size / 46, so this reservation is bounded by the archive size.
    zip.entries_.reserve(static_cast<std::size_t>(count));
    std::size_t pos = static_cast<std::size_t>(cd_offset);
    // Cannot wrap, because in_bounds showed that cd_offset + cd_size <= n.
    const std::size_t cd_end = static_cast<std::size_t>(cd_offset + cd_size);
    for (std::uint64_t k = 0; k < count; ++k) {
        // Fixed 46-byte header: flags at 8, method at 10, CRC at 16, sizes at 20 and 24, name,
        // extra and comment lengths at 28–32, local header offset at 42.
        if (pos + 46 > cd_end || le32(d + pos) != kCentralSig)
            return fail("corrupt ZIP archive: central directory is truncated");
        ZipEntry e;
        e.flags = le16(d + pos + 8);
        e.method = le16(d + pos + 10);
        e.crc32 = le32(d + pos + 16);
        e.compressed_size = le32(d + pos + 20);
        e.uncompressed_size = le32(d + pos + 24);
        std::size_t name_len = le16(d + pos + 28), extra_len = le16(d + pos + 30), comment_len = le16(d + pos + 32);
        e.local_header_offset = le32(d + pos + 42);
        std::size_t var = 46 + name_len + extra_len + comment_len;
        // Compared with the remaining space, so pos + var is only formed once it is known to fit.
        if (var > cd_end - pos) return fail("corrupt ZIP archive: central directory is truncated");
        e.name.assign(reinterpret_cast<const char*>(d + pos + 46), name_len);

        // ZIP64 extended information: only the fields whose 32-bit value is saturated are present.
        const std::uint8_t* x = d + pos + 46 + name_len;
        const std::uint8_t* x_end = x + extra_len;
        // Each extra block is a 2-byte id and a 2-byte length followed by its data. The walk stops
        // quietly at a block that would run past the extra area.
        while (x_end - x >= 4) {
            std::uint16_t id = le16(x), len = le16(x + 2);
            if (len > x_end - x - 4) break;
            // Id 0x0001 is the ZIP64 extended information block. Its 8-byte values come in the
            // order uncompressed size, compressed size, local header offset, and only saturated
            // fields consume one.
            if (id == 0x0001) {
                const std::uint8_t* f = x + 4;
                const std::uint8_t* f_end = f + len;
                auto take = [&](std::uint64_t& field) {
                    if (field != 0xFFFFFFFF) return true;
                    if (f_end - f < 8) return false;
                    field = le64(f);
                    f += 8;
                    return true;
                };
                if (!take(e.uncompressed_size) || !take(e.compressed_size) || !take(e.local_header_offset))
                    return fail("corrupt ZIP archive: truncated ZIP64 extra field");
            }
            x += 4 + len;
        }
        pos += var;
        zip.entries_.push_back(std::move(e));
    }
    // by_name_ is a permutation of entry indices sorted by name. stable_sort keeps same-named
    // entries in directory order, so copy k is the k-th such entry in the directory.
    zip.by_name_.resize(zip.entries_.size());
    for (std::size_t i = 0; i < zip.by_name_.size(); ++i) zip.by_name_[i] = i;
    std::stable_sort(zip.by_name_.begin(), zip.by_name_.end(),
                     [&](std::size_t a, std::size_t b) { return zip.entries_[a].name < zip.entries_[b].name; });
    zip.index_.reserve(zip.entries_.size());
    for (std::size_t i = 0; i < zip.by_name_.size(); ++i) {
        // index_ maps each name to its first position in by_name_ and its number of copies:
        // try_emplace inserts only at the first of a run, and each occurrence bumps the count.
        // Entries b, a, b give by_name_ [1, 0, 2], a -> (0, 1) and b -> (1, 2).
        auto it = zip.index_.try_emplace(zip.entries_[zip.by_name_[i]].name, i, 0).first;
        ++it->second.second;
    }
    return zip;
}

// Returns copy copy_ of the name, or its last copy when copy_ is past the end. It also records
// whether the name has a copy beyond the selected one: with 3 copies, copy_ 0 and 1 set the flag,
// while copy_ 2 and above do not.
const ZipEntry* ZipArchive::find(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    auto [first, count] = it->second;
    if (count > copy_ + 1) further_copies_seen_ = true;
    return &entries_[by_name_[first + std::min(copy_, count - 1)]];
}

// Resetting the flag makes further_copies_seen report only lookups made since this selection.
void ZipArchive::select_copy(std::size_t k) {
    copy_ = k;
    further_copies_seen_ = false;
}

// Pass k selects copy k for every lookup the reader makes, and passes continue while any lookup in
// the latest pass saw a further copy. Names with fewer copies return their last copy again in
// later passes. The first pass's text is kept whole, even if empty. Each later nonempty text is
// appended after a blank line and checked against max_output_bytes, and the first error ends the
// loop.
Result<std::string> read_each_copy(ZipArchive& zip, std::size_t max_output_bytes,
                                   const std::function<Result<std::string>(ZipArchive&)>& read) {
    std::string joined;
    for (std::size_t k = 0;; ++k) {
        zip.select_copy(k);
        auto text = read(zip);
        if (!text) return text;
        if (k == 0) {
            joined = std::move(*text);
        } else if (!text->empty()) {
            if (joined.size() + 2 + text->size() > max_output_bytes)
                return fail(fmt::format("converted text exceeds the {}-byte limit", max_output_bytes));
            joined += "\n\n";
            joined += *text;
        }
        // Passes are bounded by the most copies of one name, and every read
        // counts against the archive's inflation budget.
        if (!zip.further_copies_seen()) return joined;
    }
}

Result<std::string> ZipArchive::read(std::string_view name) {
    const ZipEntry* e = find(name);
    if (!e) return fail(fmt::format("ZIP archive has no entry named '{}'", shown(name)));
    return inflate_entry(*e);
}

Result<std::string> ZipArchive::read_text(std::string_view name) {
    auto data = read(name);
    if (!data) return data;
    // Checked only after the whole entry is inflated and charged to the budget.
    if (!is_valid_utf8(*data)) return fail(fmt::format("ZIP entry '{}' is not valid UTF-8", shown(name)));
    return data;
}

Result<std::string> ZipArchive::inflate_entry(const ZipEntry& e) {
    const std::string nm = shown(e.name);
    // Encryption is refused before any offset is trusted.
    if ((e.flags & (kFlagEncrypted | kFlagStrongEncryption)) || e.method == kMethodAes)
        return fail(fmt::format("ZIP entry '{}' is encrypted", nm));
    if (e.method != kMethodStored && e.method != kMethodDeflate && e.method != kMethodZstd)
        return fail(fmt::format("ZIP entry '{}' uses unsupported compression method {}", nm, e.method));

    const std::uint8_t* d = bytes_.data();
    const std::size_t n = bytes_.size();
    // The data is placed using the local header's own name and extra lengths at bytes 26 and 28,
    // not the central directory's.
    if (!in_bounds(e.local_header_offset, 30, n) || le32(d + e.local_header_offset) != kLocalSig)
        return fail(fmt::format("corrupt ZIP entry '{}': local header out of bounds", nm));
    std::size_t lh = static_cast<std::size_t>(e.local_header_offset);
    std::uint64_t data_start = lh + 30 + std::uint64_t{le16(d + lh + 26)} + le16(d + lh + 28);
    if (!in_bounds(data_start, e.compressed_size, n))
        return fail(fmt::format("corrupt ZIP entry '{}': data out of bounds", nm));
    const std::uint8_t* src = d + data_start;
    const std::size_t src_len = static_cast<std::size_t>(e.compressed_size);

    // The declared size is an upper bound that the caps cut further; output
    // grows as it is produced, never allocated from the header's word.
    const std::size_t budget_left =
        limits_.max_inflated_bytes > inflated_total_ ? limits_.max_inflated_bytes - inflated_total_ : 0;
    // limit is the tighter of the per-entry cap and what is left of the archive budget, and cap
    // further bounds it by the declared size. With a 1 MiB entry cap, ample budget and a declared
    // 64 MiB, cap is 1 MiB.
    const std::size_t limit = std::min(limits_.max_entry_bytes, budget_left);
    const std::size_t declared = static_cast<std::size_t>(std::min<std::uint64_t>(e.uncompressed_size, SIZE_MAX));
    const std::size_t cap = std::min(limit, declared);
    // Names the bound that was hit. If the declared size was the smaller bound, the data is longer
    // than declared; otherwise the archive budget is reported when it was tighter than the entry
    // cap, and the entry cap in every other case.
    auto too_big = [&] {
        if (declared < limit)
            return fail(
                fmt::format("corrupt ZIP entry '{}': data exceeds its declared size of {} bytes", nm, declared));
        if (limit == budget_left && budget_left < limits_.max_entry_bytes)
            return fail(fmt::format("ZIP archive expands past the {}-byte limit while reading entry '{}'",
                                    limits_.max_inflated_bytes, nm));
        return fail(fmt::format("ZIP entry '{}' expands past the {}-byte limit", nm, limits_.max_entry_bytes));
    };
    // A stored entry's size is known up front, so it is rejected before anything is copied.
    if (e.method == kMethodStored && (e.uncompressed_size > limit || src_len > cap)) return too_big();

    std::string out;
    // Deflate cannot expand past about 1032:1, so a declared size within that
    // ratio is a fair reservation; anything larger grows as data arrives.
    out.reserve(std::min({cap, src_len * 1032 + 4096, std::size_t{64} << 20}));
    constexpr std::size_t kChunk = 64 * 1024;
    // Growth by doubling, but never past the cap.
    auto make_room = [&](std::size_t room) {
        // Resizes the string so the decoder can write room bytes at its end, and the caller
        // shrinks it back to what was produced. Capacity at least doubles but is clamped to cap,
        // which still covers need, since room <= cap - old.
        std::size_t need = out.size() + room;
        if (need > out.capacity()) out.reserve(std::min(cap, std::max(need, out.capacity() * 2)));
        out.resize(need);
    };

    if (e.method == kMethodStored) {
        out.assign(reinterpret_cast<const char*>(src), src_len);
    } else if (e.method == kMethodDeflate) {
        z_stream zs{};
        // Negative window bits select raw deflate without a zlib header, which is how ZIP stores
        // the data.
        if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("zlib initialisation failed");
        std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
        std::size_t in_pos = 0;
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (zs.avail_in == 0 && in_pos < src_len) {
                // avail_in is a uInt, so input is fed in slices of at most 1 GiB.
                std::size_t take = std::min<std::size_t>(src_len - in_pos, 1u << 30);
                zs.next_in = const_cast<Bytef*>(src + in_pos);
                zs.avail_in = static_cast<uInt>(take);
                in_pos += take;
            }
            std::size_t old = out.size();
            // Once output reaches cap, only one byte is decoded. If the stream ends without
            // producing it, the data fit exactly; if the byte is produced, the data would exceed
            // cap.
            if (old >= cap) {
                // Whether the stream really has more to give is checked with one byte of room.
                char probe;
                zs.next_out = reinterpret_cast<Bytef*>(&probe);
                zs.avail_out = 1;
                rc = inflate(&zs, Z_NO_FLUSH);
                if (rc == Z_STREAM_END && zs.avail_out == 1) break;
                if (zs.avail_out == 0) return too_big();
            } else {
                std::size_t room = std::min(kChunk, cap - old);
                make_room(room);
                zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
                zs.avail_out = static_cast<uInt>(room);
                rc = inflate(&zs, Z_NO_FLUSH);
                out.resize(old + room - zs.avail_out);
            }
            if (rc == Z_STREAM_END) break;
            // Z_BUF_ERROR otherwise means only that this call made no progress; with all input
            // handed over, it means the stream stopped before its end.
            if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in_pos >= src_len)
                return fail(fmt::format("corrupt ZIP entry '{}': compressed data is truncated", nm));
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return fail(fmt::format("corrupt ZIP entry '{}': {}", nm, zs.msg ? zs.msg : "invalid deflate data"));
        }
    } else {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        if (!dctx) return fail("zstd initialisation failed");
        std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> guard(dctx, ZSTD_freeDCtx);
        // Refuse frames that ask for a window beyond 128 MiB of decoder memory.
        ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 27);
        ZSTD_inBuffer in{src, src_len, 0};
        std::size_t ret = 1;
        while (true) {
            std::size_t old = out.size();
            // The same one-byte probe as for deflate. A byte produced past cap fails; a finished
            // frame or exhausted input ends the loop and leaves the size check below to judge.
            if (old >= cap) {
                char probe;
                ZSTD_outBuffer ob{&probe, 1, 0};
                ret = ZSTD_decompressStream(dctx, &ob, &in);
                if (ZSTD_isError(ret))
                    return fail(fmt::format("corrupt ZIP entry '{}': {}", nm, ZSTD_getErrorName(ret)));
                if (ob.pos == 1) return too_big();
                if (ret == 0 || in.pos == in.size) break;
                continue;
            }
            std::size_t room = std::min(kChunk, cap - old);
            make_room(room);
            ZSTD_outBuffer ob{out.data() + old, room, 0};
            ret = ZSTD_decompressStream(dctx, &ob, &in);
            out.resize(old + ob.pos);
            if (ZSTD_isError(ret)) return fail(fmt::format("corrupt ZIP entry '{}': {}", nm, ZSTD_getErrorName(ret)));
            // ret 0 means a frame is fully decoded and flushed. If input remains, the loop goes on
            // decoding what follows.
            if (ret == 0 && in.pos == in.size) break;
            // Nothing more to read and the decoder made no progress: the frame is cut short.
            if (in.pos == in.size && ob.pos < room) {
                // With input exhausted and spare output room, a zero ret ends normally, while any
                // other value means the frame needs bytes that are absent.
                if (ret != 0) return fail(fmt::format("corrupt ZIP entry '{}': compressed data is truncated", nm));
                break;
            }
        }
    }

    // The exact declared size is required, which catches streams that end early under the cap.
    if (out.size() != e.uncompressed_size)
        return fail(fmt::format("corrupt ZIP entry '{}': size {} differs from the declared {}", nm, out.size(),
                                e.uncompressed_size));
    // crc32_z takes a size_t length, so the whole output is summed in one call; the first call
    // yields the initial value.
    uLong crc = crc32_z(0L, Z_NULL, 0);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(out.data()), out.size());
    if (static_cast<std::uint32_t>(crc) != e.crc32) return fail(fmt::format("CRC mismatch in ZIP entry '{}'", nm));
    // A read costs at least a little budget, so an archive cannot make its
    // readers go over thousands of empty copies for free.
    inflated_total_ += std::max<std::size_t>(out.size(), kMinReadCharge);
    return out;
}

}  // namespace nimbrel::file_inspector

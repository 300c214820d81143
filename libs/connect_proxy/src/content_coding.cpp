#include "nimbrel/connect_proxy/content_coding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <array>
#include <memory>

#include "nimbrel/base/text.hpp"

namespace nimbrel::connect_proxy {

namespace {

constexpr std::size_t kStep = 64 * 1024;

std::string over(std::size_t limit) { return fmt::format("decoded body exceeds the {}-byte limit", limit); }

// windowBits: 16+15 gzip only, 15 zlib, -15 raw deflate.
Result<std::string> inflate_with(std::string_view in, int window_bits, std::size_t limit, const char* name) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return fail(fmt::format("{}: cannot start the decoder", name));
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    std::string out;
    std::array<char, kStep> buf;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = static_cast<uInt>(buf.size());
        int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = buf.size() - z.avail_out;
        if (out.size() + got > limit) return fail(over(limit));
        out.append(buf.data(), got);
        if (rc == Z_STREAM_END) {
            // gzip allows members back to back.
            if (window_bits > 16 && z.avail_in > 0) {
                if (inflateReset(&z) != Z_OK) return fail(fmt::format("{}: corrupt data", name));
                continue;
            }
            if (z.avail_in > 0) return fail(fmt::format("{}: trailing bytes after the compressed data", name));
            return out;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0) return fail(fmt::format("{}: truncated data", name));
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(fmt::format("{}: corrupt data", name));
    }
}

Result<std::string> inflate_deflate(std::string_view in, std::size_t limit) {
    // "deflate" is meant to be zlib-wrapped; some senders send raw deflate.
    auto zlib = inflate_with(in, 15, limit, "deflate");
    if (zlib || zlib.error().message() == over(limit)) return zlib;
    return inflate_with(in, -15, limit, "deflate");
}

Result<std::string> unbrotli(std::string_view in, std::size_t limit) {
    std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!st) return fail("br: cannot start the decoder");
    std::string out;
    std::array<char, kStep> buf;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    for (;;) {
        auto* next_out = reinterpret_cast<std::uint8_t*>(buf.data());
        std::size_t avail_out = buf.size();
        auto rc = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        const std::size_t got = buf.size() - avail_out;
        if (out.size() + got > limit) return fail(over(limit));
        out.append(buf.data(), got);
        if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
            if (avail_in > 0) return fail("br: trailing bytes after the compressed data");
            return out;
        }
        if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("br: truncated data");
        if (rc == BROTLI_DECODER_RESULT_ERROR)
            return fail(fmt::format("br: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st.get()))));
    }
}

Result<std::string> unzstd(std::string_view in, std::size_t limit) {
    std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> st(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!st) return fail("zstd: cannot start the decoder");
    // A frame may ask for a window of up to 2 GiB; senders to browsers stay within 8 MiB.
    ZSTD_DCtx_setParameter(st.get(), ZSTD_d_windowLogMax, 23);
    std::string out;
    std::array<char, kStep> buf;
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    if (in.empty()) return fail("zstd: truncated data");
    for (;;) {
        ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
        const std::size_t left = ZSTD_decompressStream(st.get(), &ob, &ib);
        if (ZSTD_isError(left)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(left)));
        if (out.size() + ob.pos > limit) return fail(over(limit));
        out.append(buf.data(), ob.pos);
        if (left == 0 && ib.pos == ib.size) break;  // frames may follow one another
        // Room left in the output means the decoder wants input that is not there.
        if (ib.pos == ib.size && ob.pos < ob.size) return fail("zstd: truncated data");
    }
    return out;
}

}  // namespace

std::vector<std::string> content_codings(std::string_view value) {
    std::vector<std::string> out;
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string c = ascii_lower(trim_unicode(value.substr(0, comma)));
        if (!c.empty() && c != "identity") out.push_back(std::move(c));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

Result<std::string> decode_content(std::string_view body, const std::vector<std::string>& codings, std::size_t limit) {
    std::string cur(body);
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
        Result<std::string> next;
        if (*it == "gzip" || *it == "x-gzip")
            next = inflate_with(cur, 16 + 15, limit, "gzip");
        else if (*it == "deflate")
            next = inflate_deflate(cur, limit);
        else if (*it == "br")
            next = unbrotli(cur, limit);
        else if (*it == "zstd")
            next = unzstd(cur, limit);
        else
            return fail(fmt::format("unsupported content coding: {}", *it));
        if (!next) return next;
        cur = std::move(*next);
    }
    return cur;
}

}  // namespace nimbrel::connect_proxy

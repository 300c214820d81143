/*
 * Builds compressed test inputs in memory. Each helper sizes a std::string to the library's
 * worst-case output bound, compresses the whole input in one call, then shrinks the string to the
 * bytes actually written.
 */
#pragma once
// Bodies compressed the way servers and browsers send them, for the tests
// of the decoders and of the relay.
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::connect_proxy::test {

// windowBits as for deflateInit2: 16+15 gzip, 15 zlib, -15 raw.
inline std::string deflate_with(std::string_view in, int window_bits) {
    z_stream z{};
    // Uses memory level 8 with the default level and strategy; window_bits alone picks the
    // framing.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // The buffer holds at least deflateBound bytes, so a single Z_FINISH call finishes the stream.
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string gzip(std::string_view in) { return deflate_with(in, 16 + 15); }

inline std::string brotli(std::string_view in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    std::size_t n = out.size();
    // Quality 5 with a 22-bit window; n goes in as the buffer size and comes back as the output
    // length.
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

inline std::string zstd(std::string_view in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

}  // namespace nimbrel::connect_proxy::test

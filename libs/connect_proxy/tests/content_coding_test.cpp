#include "nimbrel/connect_proxy/content_coding.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>

namespace nimbrel::connect_proxy::test {
namespace {

// windowBits as for deflateInit2: 16+15 gzip, 15 zlib, -15 raw.
std::string deflate_with(std::string_view in, int window_bits) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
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

std::string brotli(std::string_view in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    std::size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

std::string zstd(std::string_view in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
    return out;
}

const std::string kText = "a key sk-ABCDEFGHIJKLMNOPQRSTUVWX in compressed text, " + std::string(2000, 'z');

TEST(ContentCoding, CodingsAreReadInOrderWithoutIdentity) {
    EXPECT_EQ(content_codings(" GZIP , identity,br "), (std::vector<std::string>{"gzip", "br"}));
    EXPECT_TRUE(content_codings("identity").empty());
    EXPECT_TRUE(content_codings("").empty());
}

TEST(ContentCoding, EachCodingDecodes) {
    struct Case {
        std::string coding;
        std::string encoded;
    };
    const std::string gz = deflate_with(kText, 16 + 15);
    for (const Case& c : std::vector<Case>{{"gzip", gz},
                                           {"x-gzip", gz},
                                           {"gzip", gz + deflate_with("more", 16 + 15)},
                                           {"deflate", deflate_with(kText, 15)},
                                           {"deflate", deflate_with(kText, -15)},
                                           {"br", brotli(kText)},
                                           {"zstd", zstd(kText)},
                                           {"gzip, br", brotli(gz)}}) {
        auto d = decode_content(c.encoded, content_codings(c.coding), 1 << 20);
        ASSERT_TRUE(d) << c.coding << ": " << d.error().message();
        EXPECT_TRUE(d->starts_with(kText)) << c.coding;
    }
}

TEST(ContentCoding, BadDataUnknownCodingsAndOversizeFail) {
    struct Case {
        std::string coding;
        std::string encoded;
        std::string error_start;
    };
    const std::string gz = deflate_with(kText, 16 + 15);
    for (const Case& c : std::vector<Case>{
             {"gzip", gz.substr(0, gz.size() / 2), "gzip: truncated data"},
             {"gzip", "not gzip at all", "gzip: corrupt data"},
             {"gzip", gz + "trailing", "gzip: corrupt data"},
             {"deflate", "\x01\x02\x03", "deflate:"},
             {"br", brotli(kText).substr(0, 20), "br: truncated data"},
             {"br", "\xff\xff\xff\xff", "br:"},
             {"zstd", zstd(kText).substr(0, 20), "zstd: truncated data"},
             {"zstd", "garbage!", "zstd:"},
             {"compress", "x", "unsupported content coding: compress"},
             // A small bomb: 8 MiB of zeros stays within a few KiB compressed.
             {"gzip", deflate_with(std::string(8 << 20, '\0'), 16 + 15), "decoded body exceeds the 1048576-byte limit"},
             {"zstd", zstd(std::string(8 << 20, '\0')), "decoded body exceeds the 1048576-byte limit"},
             {"br", brotli(std::string(8 << 20, '\0')), "decoded body exceeds the 1048576-byte limit"}}) {
        auto d = decode_content(c.encoded, content_codings(c.coding), 1 << 20);
        ASSERT_FALSE(d) << c.coding << " " << c.error_start;
        EXPECT_TRUE(d.error().message().starts_with(c.error_start)) << c.coding << ": " << d.error().message();
    }
}

}  // namespace
}  // namespace nimbrel::connect_proxy::test

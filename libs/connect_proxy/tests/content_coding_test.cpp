/*
 * Checks content_codings and decode_content against bodies built with the compress.hpp helpers.
 * Every coding, alone or stacked, must decode to text that begins with kText. Bad, truncated,
 * unknown or oversized input must fail with a message that starts with the coding's name, the
 * unsupported-coding text or the size limit.
 */
#include "nimbrel/connect_proxy/content_coding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "compress.hpp"

namespace nimbrel::connect_proxy::test {
namespace {

// The 2000 'z' bytes make the bodies compress well.
const std::string kText = "a key sk-ABCDEFGHIJKLMNOPQRSTUVWX in compressed text, " + std::string(2000, 'z');

TEST(ContentCoding, CodingsAreReadInOrderWithoutIdentity) {
    // Names are lower-cased and trimmed, identity is dropped, and the header's order is kept.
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
    // The third case is two gzip members back to back, and it passes because the second one only
    // adds "more" after kText. The last case applies gzip first and brotli over it, so decoding
    // must undo the list from its end.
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
    // Bytes after the first gzip member that are not another member count as corrupt data. The
    // limit passed below is 1 << 20, which is why the messages quote 1048576 bytes.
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

/*
 * GoogleTest cases for the crypto library. They cover fixed digest and HMAC vectors and
 * incremental-versus-one-shot agreement. They check hex and base64 round trips and rejections, and
 * random draws across pool refills and across a fork. They also check UUID format and parsing, and
 * sealing against a blob made elsewhere, under tampering, with short input and on concurrent
 * threads.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/random.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "nimbrel/crypto/uuid.hpp"

namespace nimbrel::crypto {
namespace {

TEST(Digest, KnownVectors) {
    EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key is a valid HMAC key (an empty shared secret still signs).
    EXPECT_EQ(hex_encode(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Digest, IncrementalMatchesOneShot) {
    // The bytes i*7 wrap through all char values. Pieces of 333 bytes do not line up with
    // SHA-256's 64-byte block, so buffering across updates is exercised; the last piece holds
    // 10000 - 30*333 = 10 bytes.
    std::string data(10000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    Sha256 s;
    HmacSha256 h("key");
    for (std::size_t i = 0; i < data.size(); i += 333) {
        auto piece = std::string_view(data).substr(i, 333);
        s.update(piece);
        h.update(piece);
    }
    EXPECT_EQ(s.finish(), sha256(data));
    EXPECT_EQ(h.finish(), hmac_sha256("key", data));
}

TEST(Digest, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    // Different lengths give false before any content is compared.
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
    EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(Hex, RoundTripAndErrors) {
    Bytes b{0x00, 0x7f, 0x80, 0xff};
    EXPECT_EQ(hex_encode(b), "007f80ff");
    // Mixed case is accepted on input, while encoding always gives lower case.
    EXPECT_EQ(hex_decode("007F80fF").value(), b);
    EXPECT_EQ(hex_decode("").value(), Bytes{});
    // "abc" fails on odd length, and so does " 00", which is three characters long. "0g" fails on
    // the character at offset 1.
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("0g"));
    EXPECT_FALSE(hex_decode(" 00"));
}

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        std::string plain, encoded;
    };
    // Each pair is checked in both directions. The last pair makes the encoder emit '+' and '/'.
    for (const auto& c : std::vector<Case>{{"", ""},
                                           {"f", "Zg=="},
                                           {"fo", "Zm8="},
                                           {"foo", "Zm9v"},
                                           {"foob", "Zm9vYg=="},
                                           {"fooba", "Zm9vYmE="},
                                           {"foobar", "Zm9vYmFy"},
                                           {"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        auto d = base64_decode(c.encoded);
        ASSERT_TRUE(d) << c.encoded;
        EXPECT_EQ(to_string(*d), c.plain);
    }
}

TEST(Base64, StrictDecoderRefusesNonCanonicalInput) {
    // The bad inputs cover missing or excess padding, nonzero trailing bits ("Zh==", "Zm9="),
    // white space, the URL-safe alphabet, padding in the middle or at the front, and a length that
    // is not a multiple of four.
    for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v",
                                 "Z===", "====", "Zg==Zg==", "Zm9vY", "=Zm9"}) {
        auto d = base64_decode(bad);
        EXPECT_FALSE(d) << bad;
        // The guard keeps error() from being called on a value that decoded after the expectation
        // failed.
        if (!d) {
            EXPECT_TRUE(d.error().message().starts_with("invalid base64")) << d.error().message();
        }
    }
}

TEST(Random, DrawsDifferentBytes) {
    auto a = random_bytes(32).value();
    auto b = random_bytes(32).value();
    EXPECT_EQ(a.size(), 32u);
    // Two 32-byte draws from a secure source match with negligible probability.
    EXPECT_NE(a, b);
    EXPECT_TRUE(random_bytes(0).value().empty());
}

// Small draws share a per-thread block: across many refills no draw repeats
// or overlaps another (a 16-byte window repeating would show either), and
// sizes at the pooled limit and just past it both work.
TEST(Random, SmallDrawsNeverRepeatAcrossRefills) {
    std::set<std::string> seen;
    // 64 is the largest pooled draw and 65 goes straight to the generator. One cycle of seven
    // sizes takes 133 pooled bytes, so the 1024-byte block is refilled dozens of times over 4000
    // draws.
    const std::size_t sizes[] = {16, 12, 1, 64, 65, 7, 33};
    for (int i = 0; i < 4000; ++i) {
        Bytes b = random_bytes(sizes[i % std::size(sizes)]).value();
        ASSERT_EQ(b.size(), sizes[i % std::size(sizes)]);
        // Only draws of at least 16 bytes are compared, by their first 16 bytes. A repeat makes
        // insert return false.
        if (b.size() >= 16) {
            EXPECT_TRUE(seen.insert(std::string(b.begin(), b.begin() + 16)).second) << i;
        }
    }
}

// A forked child must not hand out the bytes its parent hands out next.
TEST(Random, ForkedChildDrawsOtherBytes) {
    // A 16-byte draw is pooled, so the parent thread's block holds unused bytes when fork copies
    // it.
    ASSERT_TRUE(random_bytes(16));  // the block is filled before the fork
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child exits with _exit, so the copied process runs no exit handlers or test teardown.
    if (child == 0) {
        auto b = random_bytes(16);
        const bool ok = b && write(fds[1], b->data(), b->size()) == 16;
        _exit(ok ? 0 : 1);
    }
    // With the parent's write end closed, a child that writes nothing lets read return 0 instead
    // of blocking.
    close(fds[1]);
    Bytes theirs(16);
    ASSERT_EQ(read(fds[0], theirs.data(), theirs.size()), 16);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without the fork counter, the parent's next pooled draw would equal the bytes the child took
    // from its copy of the block.
    EXPECT_NE(random_bytes(16).value(), theirs);
}

TEST(Uuid, V4FormAndParse) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto u = uuid_v4().value();
        auto s = u.to_string();
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[8], '-');
        // Character 14 holds the version nibble and character 19 the variant bits.
        EXPECT_EQ(s[14], '4');
        EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b') << s;
        for (char c : s) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
        EXPECT_EQ(parse_uuid(s).value(), u);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParseForms) {
    const std::string canon = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // All five accepted forms must print as the same lower-case hyphenated string.
    for (std::string_view form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                  "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                  "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto u = parse_uuid(form);
        ASSERT_TRUE(u) << form;
        EXPECT_EQ(u->to_string(), canon);
    }
    // The rejects are an empty string, 35 characters, a non-hex final digit, 36 characters with
    // misplaced hyphens, an unclosed brace of length 37, and underscores in the hyphen positions.
    for (std::string_view bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                                 "67e5504410b1-426f-9247-bb680e5fe0c8-", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                                 "67e55044_10b1_426f_9247_bb680e5fe0c8"}) {
        EXPECT_FALSE(parse_uuid(bad)) << bad;
    }
}

TEST(Seal, OpensWhatAnIndependentImplementationSealed) {
    // AES-256-GCM under SHA-256("correct horse"), nonce 00..0b, made outside this code.
    auto plain = unseal("AAECAwQFBgcICQoLVLzeA2owBkaGhnqQRURD2PgbvITkljSMcxUQqjHxNBCujRRb", "correct horse", "the row");
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(to_string(*plain), R"([{"category":"Pii"}])");
}

TEST(Seal, RoundTripWithFreshNonce) {
    auto a = seal("[]", "s3cret").value();
    auto b = seal("[]", "s3cret").value();
    // 30 bytes encode to 40 base64 characters.
    EXPECT_EQ(a.size(), 40u);  // 12 + 2 + 16 bytes
    // Each call draws a fresh nonce, so the same plaintext and secret seal differently.
    EXPECT_NE(a, b);
    EXPECT_EQ(to_string(unseal(a, "s3cret", "the row").value()), "[]");
    EXPECT_EQ(to_string(unseal(b, "s3cret", "the row").value()), "[]");
    // An empty plaintext leaves only the nonce and tag; unseal then skips the decrypt update and
    // authenticates the tag alone.
    auto empty = seal("", "").value();
    EXPECT_TRUE(unseal(empty, "", "the file").value().empty());
    std::string big(100000, 'q');
    EXPECT_EQ(to_string(unseal(seal(big, "k").value(), "k", "the row").value()), big);
}

TEST(Seal, EveryAlteredByteFailsAuthentication) {
    auto sealed = seal("secret findings", "pw").value();
    auto raw = base64_decode(sealed).value();
    const std::string expected = "decryption failed — wrong secret, or the row was tampered with";
    // Flipping one bit in every position covers the nonce, the ciphertext and the tag. Each one
    // gives the same message, so the error never says which part changed.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto copy = raw;
        copy[i] ^= 0x01;
        auto r = unseal(base64_encode(copy), "pw", "the row");
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().message(), expected);
    }
    // A secret that differs only in case derives another key. The message carries the caller's own
    // noun.
    auto wrong = unseal(sealed, "pW", "the file");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "decryption failed — wrong secret, or the file was tampered with");
}

TEST(Seal, EachMessageGetsItsOwnKeyAfterFailuresAndOnEveryThread) {
    // Each thread keeps its cipher contexts between messages: a failed
    // message or another secret must never leak into the next one.
    const std::string fixed = "AAECAwQFBgcICQoLVLzeA2owBkaGhnqQRURD2PgbvITkljSMcxUQqjHxNBCujRRb";
    // Each run mixes wrong secrets, a corrupted tag and the fixed blob on one thread's contexts.
    // It returns false at the first mismatch, and the result is checked by the caller.
    auto run = [&](int seed) {
        for (int i = 0; i < 50; ++i) {
            const std::string a = "secret-a-" + std::to_string(seed), b = "secret-b-" + std::to_string(i);
            const std::string text = "findings " + std::to_string(i);
            auto sealed_a = seal(text, a).value();
            if (unseal(sealed_a, b, "the row")) return false;  // wrong secret
            auto raw = base64_decode(sealed_a).value();
            // Flipping the top bit of the last byte changes the tag.
            raw.back() ^= 0x80;  // bad tag
            if (unseal(base64_encode(raw), a, "the row")) return false;
            auto opened = unseal(sealed_a, a, "the row");
            if (!opened || to_string(*opened) != text) return false;
            auto known = unseal(fixed, "correct horse", "the row");
            if (!known || to_string(*known) != R"([{"category":"Pii"}])") return false;
            auto sealed_b = seal(text, b).value();
            if (unseal(sealed_b, a, "the row")) return false;
            auto back = unseal(sealed_b, b, "the row");
            if (!back || to_string(*back) != text) return false;
        }
        return true;
    };
    // The run first uses the test thread, then four threads at once, each with its own
    // thread-local contexts.
    EXPECT_TRUE(run(0));
    std::vector<std::future<bool>> others;
    for (int t = 1; t <= 4; ++t) others.push_back(std::async(std::launch::async, run, t));
    for (auto& f : others) EXPECT_TRUE(f.get());
}

TEST(Seal, ShortAndMalformedBlobs) {
    // "AAAA" decodes to three bytes, fewer than a 12-byte nonce.
    auto three = unseal("AAAA", "pw", "the file");
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().message(), "encrypted blob is shorter than one nonce — corrupted?");
    // Twelve bytes of nonce but no room for a tag.
    auto no_tag = unseal(base64_encode(Bytes(20, 1)), "pw", "the row");
    ASSERT_FALSE(no_tag);
    EXPECT_EQ(no_tag.error().message(), "decryption failed — wrong secret, or the row was tampered with");
    // The space and '!' are outside the alphabet, and the decoder's own message is passed through.
    auto bad = unseal("not base64!", "pw", "the row");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("invalid base64"));
}

}  // namespace
}  // namespace nimbrel::crypto

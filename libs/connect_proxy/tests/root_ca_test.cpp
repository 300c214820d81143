/*
 * Tests the root CA: how it is made, the leaves it issues and the encrypted file that keeps its
 * key. A fixture gives each test its own scratch directory and a clock that reads the mutable
 * `now_`, so a test can move time between calls. Helpers parse the DER output with OpenSSL and
 * work out the expected values, such as the serial derived from the key. `verify` runs a real
 * chain check with the CA as the only trust anchor, at a chosen time and against a chosen name.
 * The key-file tests write, reload, corrupt and block the file, and check that it is left
 * byte-for-byte unchanged on failure.
 */
#include "nimbrel/connect_proxy/root_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/crypto/encoding.hpp"

namespace nimbrel::connect_proxy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Deleter for `CertPtr`, so a parsed certificate is freed even when an ASSERT returns early from a
// test.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves `p` past what it read and returns null on bad DER; the EXPECT records the failure
// but the empty pointer is still returned, so later calls get a null `X509*`.
CertPtr parse(const crypto::Bytes& der) {
    const unsigned char* p = der.data();
    CertPtr c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_TRUE(c);
    return c;
}

// No bounds check is done: `index` must be below X509_NAME_entry_count, which the tests assert
// first. The bytes are copied with their ASN.1 length, so the text is not cut at an embedded NUL.
std::string entry_text(X509_NAME* name, int index, int* nid) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, index);
    *nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// timegm reads the broken-down time as UTC, unlike mktime, so the result compares directly with
// the UTC `now_`.
time_t asn1_to_time(const ASN1_TIME* t) {
    struct tm tm {};
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return timegm(&tm);
}

// Rebuilds the serial the CA is expected to use: the SHA-256 of the DER SubjectPublicKeyInfo, top
// bit cleared, first 20 bytes, leading zero bytes dropped. For example, a digest starting 0x00
// 0x00 0x3a gives an 18-byte serial starting 0x3a.
crypto::Bytes expected_serial(X509* x) {
    unsigned char* spki = nullptr;
    int len = i2d_PUBKEY(X509_get0_pubkey(x), &spki);
    auto d = crypto::sha256(crypto::ByteView(spki, static_cast<std::size_t>(len)));
    OPENSSL_free(spki);
    // With the high bit set, a DER INTEGER would be negative or would need an extra 0x00 byte.
    // Clearing it keeps the serial positive and at most 20 bytes; for example, 0x85 becomes 0x05.
    d[0] &= 0x7f;
    // As an INTEGER the leading zero bytes vanish.
    crypto::Bytes out(d.begin(), d.begin() + 20);
    while (out.size() > 1 && out[0] == 0) out.erase(out.begin());
    return out;
}

// BN_bn2bin writes the minimal big-endian form, with no leading zeros, so it compares byte for
// byte with `expected_serial`.
crypto::Bytes serial_bytes(X509* x) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr);
    crypto::Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// EVP_PKEY_eq returns 1 only for equal keys; 0 and the negative error results both count as
// unequal here.
bool pubkeys_equal(X509* a, X509* b) { return EVP_PKEY_eq(X509_get0_pubkey(a), X509_get0_pubkey(b)) == 1; }

// Verifies `leaf` under `ca` at `when`, with a host or IP check.
int verify(X509* ca, const crypto::Bytes& leaf_der, const std::string& host, bool ip, time_t when) {
    // The store holds only `ca` and no untrusted intermediates are passed, so the leaf must be
    // signed directly by the CA.
    auto leaf = parse(leaf_der);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // Validity windows are checked against `when` instead of the wall clock, which lets tests
    // probe the edges of the window.
    X509_VERIFY_PARAM_set_time(param, when);
    // set1_ip_asc parses textual IPv4 or IPv6 and matches IP SANs; set1_host matches DNS names.
    if (ip)
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    int ok = X509_verify_cert(ctx);
    int err = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    // Returns X509_V_OK only on success. A failure that left no error code maps to -1, so it can
    // never compare equal to X509_V_OK.
    return ok == 1 ? X509_V_OK : (err == X509_V_OK ? -1 : err);
}

// Each test's directory is keyed by pid and test name, so parallel processes and tests never share
// files.
class RootCaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // NIMBREL_TEST_SCRATCH, when set, replaces the system temp directory as the base.
        const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
        fs::path base = scratch ? fs::path(scratch) : fs::temp_directory_path();
        dir_ = base / ("root_ca_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left behind by an earlier run with the same pid and test name before the
        // test starts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    // Reads in binary mode, so CR LF and other bytes compare exactly against what was written.
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
    // A fixed clock: 2026-12-16T02:00:00Z.
    time_t now_ = 1797386400;
    // The lambda captures `this` and reads `now_` on every call, so raising `now_` changes the
    // time seen by later CA loads and issues.
    Clock clock_ = [this] { return std::chrono::system_clock::from_time_t(now_); };
};

TEST_F(RootCaTest, CaCertificateProfile) {
    auto ca = RootCa::ephemeral(clock_).value();
    auto x = parse(ca.cert_der());
    EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

    X509_NAME* subject = X509_get_subject_name(x.get());
    // The subject must be exactly CN then O, in that order; the issuer must equal it, which marks
    // the certificate as self-issued.
    ASSERT_EQ(X509_NAME_entry_count(subject), 2);
    int nid = 0;
    EXPECT_EQ(entry_text(subject, 0, &nid), "Nimbrel Root CA");
    EXPECT_EQ(nid, NID_commonName);
    EXPECT_EQ(entry_text(subject, 1, &nid), "Nimbrel");
    EXPECT_EQ(nid, NID_organizationName);
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);

    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    char group[64] = {0};
    std::size_t glen = 0;
    // The 64-byte buffer holds the curve name; prime256v1 is OpenSSL's name for P-256.
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
    EXPECT_STREQ(group, "prime256v1");
    // Checking the signature with the certificate's own public key confirms that it is
    // self-signed.
    EXPECT_EQ(X509_verify(x.get(), pub), 1);

    // Because the serial derives from the public key, the same key always yields the same serial,
    // which the persistence test relies on.
    EXPECT_EQ(serial_bytes(x.get()), expected_serial(x.get()));
    EXPECT_LE(serial_bytes(x.get()).size(), 20u);

    // An hour back, for verifiers whose clock is behind; the expiry counts from now.
    EXPECT_EQ(asn1_to_time(X509_get0_notBefore(x.get())), now_ - 3600);
    // The expiry is an exact offset from `now_`, not from notBefore, so the full validity span is
    // 3600 s longer than this offset.
    EXPECT_EQ(asn1_to_time(X509_get0_notAfter(x.get())), now_ + 630'720'000);

    int crit = -1;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr));
    ASSERT_TRUE(bc);
    // X509_get_ext_d2i sets `crit` to 1 for a critical extension.
    EXPECT_EQ(crit, 1);
    EXPECT_TRUE(bc->ca);
    // A null pathlen means no path-length limit is set.
    EXPECT_EQ(bc->pathlen, nullptr);
    BASIC_CONSTRAINTS_free(bc);
    auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, &crit, nullptr));
    ASSERT_TRUE(ku);
    EXPECT_EQ(crit, 1);
    ASN1_BIT_STRING_free(ku);
    // The key usage must be exactly these three bits, with no others.
    EXPECT_EQ(X509_get_key_usage(x.get()),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    // X509_get_ext_by_NID returns -1 when the extension is absent; the CA must carry neither SAN
    // nor EKU.
    EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1), 0);
    EXPECT_LT(X509_get_ext_by_NID(x.get(), NID_ext_key_usage, -1), 0);
}

TEST_F(RootCaTest, LeavesForDnsNamesAndAddressesVerify) {
    auto ca = RootCa::ephemeral(clock_).value();
    auto ca_cert = parse(ca.cert_der());
    struct Case {
        std::string host;
        bool ip;
        int san_type;
    };
    // The cases cover a DNS name, IPv4, IPv6 and a name longer than 64 characters, which must
    // still be issued and appear whole in the CN.
    for (const auto& c : {Case{"chat.example.com", false, GEN_DNS}, Case{"10.1.2.3", true, GEN_IPADD},
                          Case{"::1", true, GEN_IPADD}, Case{std::string(70, 'a') + ".example.com", false, GEN_DNS}}) {
        auto leaf = ca.issue_leaf(c.host);
        ASSERT_TRUE(leaf) << c.host << ": " << leaf.error().message();
        EXPECT_EQ(verify(ca_cert.get(), leaf->cert_der, c.host, c.ip, now_ + 60), X509_V_OK) << c.host;
        // A different name or address of the same kind must fail, so the name match is not
        // permissive.
        EXPECT_NE(verify(ca_cert.get(), leaf->cert_der, c.ip ? "10.9.9.9" : "other.example.com", c.ip, now_ + 60),
                  X509_V_OK);
        // Expired after 90 days.
        EXPECT_EQ(verify(ca_cert.get(), leaf->cert_der, c.host, c.ip, now_ + 7'776'000 + 1),
                  X509_V_ERR_CERT_HAS_EXPIRED);
        // Accepted by a verifier whose clock is behind, up to an hour.
        EXPECT_EQ(verify(ca_cert.get(), leaf->cert_der, c.host, c.ip, now_ - 1), X509_V_OK) << c.host;
        // notBefore is `now_ - 3600`: `now_ - 3599` is one second inside the window, and `now_ -
        // 3601` is one second before it starts.
        EXPECT_EQ(verify(ca_cert.get(), leaf->cert_der, c.host, c.ip, now_ - 3599), X509_V_OK) << c.host;
        EXPECT_EQ(verify(ca_cert.get(), leaf->cert_der, c.host, c.ip, now_ - 3601), X509_V_ERR_CERT_NOT_YET_VALID);

        auto x = parse(leaf->cert_der);
        X509_NAME* subject = X509_get_subject_name(x.get());
        // A leaf's subject is a single CN equal to the host, for IP addresses too.
        ASSERT_EQ(X509_NAME_entry_count(subject), 1);
        int nid = 0;
        EXPECT_EQ(entry_text(subject, 0, &nid), c.host);
        EXPECT_EQ(nid, NID_commonName);
        auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
        ASSERT_TRUE(sans);
        // There is exactly one SAN, and its type (DNS or IP) follows the kind of host.
        ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
        EXPECT_EQ(sk_GENERAL_NAME_value(sans, 0)->type, c.san_type);
        GENERAL_NAMES_free(sans);
        EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
        EXPECT_EQ(asn1_to_time(X509_get0_notAfter(x.get())), now_ + 7'776'000);
        EXPECT_EQ(serial_bytes(x.get()), expected_serial(x.get()));
        // Leaves carry no basicConstraints, keyUsage or EKU extension at all.
        for (int n : {NID_basic_constraints, NID_key_usage, NID_ext_key_usage})
            EXPECT_LT(X509_get_ext_by_NID(x.get(), n, -1), 0) << n;

        // The key handed out belongs to the certificate.
        const unsigned char* p = leaf->key_pkcs8_der.data();
        // d2i_AutoPrivateKey detects the key type from the PKCS#8 DER; X509_check_private_key then
        // confirms that the key pairs with the certificate.
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(leaf->key_pkcs8_der.size()));
        ASSERT_TRUE(key);
        EXPECT_EQ(X509_check_private_key(x.get(), key), 1);
        EVP_PKEY_free(key);
    }
    // A CONNECT target keeps IPv6 brackets; the leaf names the address.
    auto bracketed = ca.issue_leaf("[::1]");
    ASSERT_TRUE(bracketed);
    EXPECT_EQ(verify(ca_cert.get(), bracketed->cert_der, "::1", true, now_ + 60), X509_V_OK);
    int cn_nid = 0;
    // The temporary from `parse` lives until the end of the full expression, so `.get()` stays
    // valid while `entry_text` runs.
    EXPECT_EQ(entry_text(X509_get_subject_name(parse(bracketed->cert_der).get()), 0, &cn_nid), "::1");
}

// Each issue makes a fresh key, and since the serial derives from the key, two leaves for the same
// host also get different serials.
TEST_F(RootCaTest, EveryLeafHasItsOwnKeyAndSerial) {
    auto ca = RootCa::ephemeral(clock_).value();
    auto a = ca.issue_leaf("chat.example.com").value();
    auto b = ca.issue_leaf("chat.example.com").value();
    EXPECT_NE(a.key_pkcs8_der, b.key_pkcs8_der);
    auto xa = parse(a.cert_der), xb = parse(b.cert_der);
    EXPECT_NE(serial_bytes(xa.get()), serial_bytes(xb.get()));
}

// Four threads each issue five leaves from one shared CA. Each thread writes only its own
// `issued[t]`, and all threads are joined before the results are read.
TEST_F(RootCaTest, IssuesFromManyThreadsAtOnce) {
    auto ca = RootCa::ephemeral(clock_).value();
    auto ca_cert = parse(ca.cert_der());
    std::vector<std::vector<LeafCertificate>> issued(4);
    auto host = [](int t) { return std::string("h").append(std::to_string(t)).append(".example"); };
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) issued[t].push_back(ca.issue_leaf(host(t)).value());
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t)
        for (const auto& leaf : issued[t])
            EXPECT_EQ(verify(ca_cert.get(), leaf.cert_der, host(t), false, now_ + 1), X509_V_OK);
}

TEST_F(RootCaTest, RefusesHostsThatAreNotNames) {
    auto ca = RootCa::ephemeral(clock_).value();
    // The empty host, a space, a newline and non-ASCII bytes must each make issue_leaf return an
    // error.
    for (std::string_view bad : {"", "a b", "bad\nhost", "h\xc3\xa9.example"}) EXPECT_FALSE(ca.issue_leaf(bad)) << bad;
}

TEST_F(RootCaTest, PemHasCrLfLinesOf64) {
    auto ca = RootCa::ephemeral(clock_).value();
    std::string pem = ca.cert_pem();
    ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
    ASSERT_TRUE(pem.ends_with("\r\n-----END CERTIFICATE-----\r\n"));
    std::string b64;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Splits on CR LF; a piece that still holds a bare LF fails, and text without a final CR LF
    // trips the ASSERT.
    while (pos < pem.size()) {
        auto end = pem.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        lines.push_back(pem.substr(pos, end - pos));
        EXPECT_EQ(pem.substr(pos, end - pos).find('\n'), std::string::npos);
        pos = end + 2;
    }
    // `lines[0]` is the header and the last line is the footer. Every body line must be 64
    // characters, except the last one (`i == size - 2`), which may be shorter.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i + 2 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 64u);
        }
        EXPECT_LE(lines[i].size(), 64u);
        b64 += lines[i];
    }
    // Joining and decoding the body must give back the exact DER.
    EXPECT_EQ(crypto::base64_decode(b64).value(), ca.cert_der());
}

TEST_F(RootCaTest, KeyFilePersistsTheKeyAcrossStarts) {
    const std::string key = path("ca_signing_key.enc");
    auto first = RootCa::load_or_create(key, "top secret", clock_).value();
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // Only the owner's read and write bits may be set on the key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string stored = slurp(key);
    // The stored file is one base64 run with no line breaks or spaces.
    EXPECT_EQ(stored.find_first_of("\r\n "), std::string::npos);
    auto blob = crypto::base64_decode(stored).value();
    // The decoded blob must be larger than a fixed 28-byte floor.
    EXPECT_GT(blob.size(), 12u + 16u);

    // Moving the clock an hour makes the second start produce a certificate with a different
    // notBefore.
    now_ += 3600;
    auto second = RootCa::load_or_create(key, "top secret", clock_).value();
    EXPECT_EQ(slurp(key), stored);  // loading never rewrites the file
    auto x1 = parse(first.cert_der()), x2 = parse(second.cert_der());
    // Same key, serial and subject across starts, so a certificate from one start can anchor
    // leaves issued in the next.
    EXPECT_TRUE(pubkeys_equal(x1.get(), x2.get()));
    EXPECT_EQ(serial_bytes(x1.get()), serial_bytes(x2.get()));
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x1.get()), X509_get_subject_name(x2.get())), 0);
    EXPECT_NE(asn1_to_time(X509_get0_notBefore(x1.get())), asn1_to_time(X509_get0_notBefore(x2.get())));
    // A leaf of the second start verifies under the certificate of the first.
    auto leaf = second.issue_leaf("chat.example.com").value();
    // The check is against the first start's certificate at the advanced time, which works only
    // because the key and subject match.
    EXPECT_EQ(verify(x1.get(), leaf.cert_der, "chat.example.com", false, now_ + 60), X509_V_OK);

    // A trailing line end (an editor's save) is accepted.
    { std::ofstream(key, std::ios::app) << "\r\n"; }
    EXPECT_TRUE(RootCa::load_or_create(key, "top secret", clock_));
}

TEST_F(RootCaTest, BadKeyFilesFailAndStayUntouched) {
    const std::string key = path("ca_signing_key.enc");
    ASSERT_TRUE(RootCa::load_or_create(key, "right", clock_));
    const std::string stored = slurp(key);
    auto wrong = RootCa::load_or_create(key, "wrong", clock_);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "decryption failed — wrong secret, or the file was tampered with");
    EXPECT_EQ(slurp(key), stored);
    // The secret is used as given, not trimmed.
    EXPECT_FALSE(RootCa::load_or_create(key, "right ", clock_));

    struct Case {
        const char* content;
        const char* message_start;
    };
    // "AAAA" is valid base64 but decodes to only 3 bytes. Invalid UTF-8 is rejected before base64
    // decoding. Messages are matched by prefix because details may follow.
    for (auto c : {Case{"AAAA", "encrypted blob is shorter than one nonce — corrupted?"},
                   Case{"not base64", "invalid base64"}, Case{"\xff\xfe", "stream did not contain valid UTF-8"}}) {
        const std::string p = path("bad.enc");
        { std::ofstream(p, std::ios::binary | std::ios::trunc) << c.content; }
        auto r = RootCa::load_or_create(p, "right", clock_);
        ASSERT_FALSE(r) << c.content;
        EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << r.error().message();
        // Each failed load leaves the file exactly as written.
        EXPECT_EQ(slurp(p), c.content);
    }
    // A well-sealed blob that holds no key.
    ASSERT_TRUE(encrypt_key_file(path("junk.enc"), std::string("not a key"), "right"));
    auto junk = RootCa::load_or_create(path("junk.enc"), "right", clock_);
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().message().starts_with("invalid CA key")) << junk.error().message();
}

TEST_F(RootCaTest, KeyFileIsNeverWrittenOverSomethingElse) {
    // A directory in place of the key file: reading fails, nothing replaces it.
    fs::create_directory(path("dir.enc"));
    // A path that is a directory makes the load fail, and the directory is left in place.
    EXPECT_FALSE(RootCa::load_or_create(path("dir.enc"), "s", clock_));
    EXPECT_TRUE(fs::is_directory(path("dir.enc")));
    // A dangling symlink counts as absent, but the exclusive create refuses to follow it.
    fs::create_symlink(path("target"), path("link.enc"));
    EXPECT_FALSE(RootCa::load_or_create(path("link.enc"), "s", clock_));
    // No file appears at the symlink's target, so the create did not follow the link.
    EXPECT_FALSE(fs::exists(path("target")));
    // A missing directory is not created.
    auto missing = RootCa::load_or_create(path("nope/ca.enc"), "s", clock_);
    ASSERT_FALSE(missing);
    // The load fails, and the parent directory is not made.
    EXPECT_FALSE(fs::exists(path("nope")));
    // encrypt_key_file never replaces an existing file.
    { std::ofstream(path("existing.enc")) << "keep"; }
    EXPECT_FALSE(encrypt_key_file(path("existing.enc"), std::string("x"), "s"));
    EXPECT_EQ(slurp(path("existing.enc")), "keep");
}

TEST_F(RootCaTest, KeyFileRoundTrip) {
    // An empty secret is accepted, and the plaintext round-trips unchanged.
    ASSERT_TRUE(encrypt_key_file(path("k.enc"), std::string("der bytes"), ""));
    auto back = decrypt_key_file(path("k.enc"), "");
    ASSERT_TRUE(back);
    EXPECT_EQ(crypto::to_string(*back), "der bytes");
    // Decrypting a file that does not exist is an error, not an empty result.
    EXPECT_FALSE(decrypt_key_file(path("absent.enc"), ""));
}

}  // namespace
}  // namespace nimbrel::connect_proxy

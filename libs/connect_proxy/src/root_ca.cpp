/*
 * Creates and keeps a P-256 root certificate authority and issues per-host leaf certificates
 * signed by it. RootCa::ephemeral keeps its key only in memory. load_or_create either unseals a
 * PKCS#8 key from a file with a secret, or generates a key and seals it into a new file. Either
 * way, build_ca makes a fresh self-signed certificate for that key and stores key, certificate,
 * DER, PEM and clock in a shared Impl, which issue_leaf reads to sign leaves.
 */
#include "nimbrel/connect_proxy/root_ca.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <filesystem>

#include "nimbrel/base/files.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/crypto/digest.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/crypto/seal.hpp"
#include "openssl_handles.hpp"

namespace nimbrel::connect_proxy {

namespace {

using detail::Cert;
using detail::ossl_error;
using detail::Pkey;

// Key material is wiped before its buffer is released.
struct SecretBytes {
    crypto::Bytes bytes;
    // Wipes the key bytes this object still holds before the vector releases them. Bytes moved out
    // beforehand are not covered.
    ~SecretBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Each call makes a new key. A failure reports OpenSSL's queued error.
Result<Pkey> generate_p256() {
    Pkey key(EVP_EC_gen("P-256"));
    if (!key) return fail(ossl_error("failed to generate a P-256 key"));
    return key;
}

// Encodes the private key as PKCS#8 DER and copies it into a SecretBytes. OpenSSL's own buffer is
// wiped as it is freed.
Result<SecretBytes> pkcs8_der(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    if (!p8) return fail(ossl_error("failed to encode the private key"));
    unsigned char* buf = nullptr;
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (len <= 0) return fail(ossl_error("failed to encode the private key"));
    SecretBytes out{crypto::Bytes(buf, buf + len)};
    OPENSSL_clear_free(buf, static_cast<std::size_t>(len));
    return out;
}

// Accepts only a complete DER PKCS#8 key with nothing after it, and only an EC key on P-256. Any
// other key type or curve fails with a fixed message.
Result<Pkey> key_from_pkcs8(const crypto::Bytes& der) {
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!p8) return fail(ossl_error("invalid CA key: not a PKCS#8 private key"));
    // d2i advances p past what it parsed. So p stops short of the end exactly when trailing bytes
    // follow the key.
    bool whole = p == der.data() + der.size();
    Pkey key(EVP_PKCS82PKEY(p8));
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (!key) return fail(ossl_error("invalid CA key"));
    if (!whole) return fail("invalid CA key: trailing data after the key");
    // The same curve may be reported as "prime256v1" or "P-256", so both names are accepted.
    char group[64] = {0};
    std::size_t glen = 0;
    if (!EVP_PKEY_is_a(key.get(), "EC") || EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen) != 1 ||
        (std::strcmp(group, "prime256v1") != 0 && std::strcmp(group, "P-256") != 0)) {
        // Clears whatever the failed lookups queued, so the stale errors do not show up in a later
        // ossl_error message.
        ERR_clear_error();
        return fail("invalid CA key: not an ECDSA P-256 key");
    }
    return key;
}

// First 20 bytes of SHA-256 over the SubjectPublicKeyInfo, top bit cleared,
// so the serial is positive and stable for a given key.
Status set_serial_from_key(X509* x, EVP_PKEY* key) {
    unsigned char* spki = nullptr;
    int len = i2d_PUBKEY(key, &spki);
    if (len <= 0) return fail(ossl_error("failed to encode the public key"));
    auto digest = crypto::sha256(crypto::ByteView(spki, static_cast<std::size_t>(len)));
    OPENSSL_free(spki);
    digest[0] &= 0x7f;
    // Taking 20 bytes keeps the serial within the 20 octets RFC 5280 allows, and the cleared top
    // bit keeps it positive. The same key always gives the same serial.
    BIGNUM* bn = BN_bin2bn(digest.data(), 20, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
    if (!ok) return fail(ossl_error("failed to set the serial number"));
    return {};
}

// Valid from an hour before issue: a verifier whose clock is a little behind
// (OpenSSL's time() trails the precise clock by milliseconds after each second
// boundary; another machine's clock by more) would otherwise refuse a new
// certificate as not yet valid. The expiry still counts from the issue.
constexpr time_t kBackdateSeconds = 3600;

// Trace: issued at T with seconds 86400 gives notBefore T−3600 and notAfter T+86400. The validity
// window is therefore one hour longer than seconds.
Status set_validity(X509* x, const Clock& clock, long long seconds) {
    const auto issued = std::chrono::system_clock::to_time_t(clock());
    auto not_before = issued - kBackdateSeconds;
    auto not_after = issued + static_cast<time_t>(seconds);
    if (!ASN1_TIME_set(X509_getm_notBefore(x), not_before) || !ASN1_TIME_set(X509_getm_notAfter(x), not_after))
        return fail(ossl_error("failed to set the validity"));
    return {};
}

// UTF8String entries set directly, so host names longer than the X.520
// upper bound of 64 characters still make a leaf.
Status add_name_entry(X509_NAME* name, const char* field, std::string_view value) {
    if (X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
        return fail(ossl_error("failed to set the subject name"));
    return {};
}

// The issuer and subject set in the context let values such as "hash" and "keyid:always" find the
// keys they derive from. For the CA, both are the CA certificate itself.
Status add_conf_ext(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return fail(ossl_error("failed to build a certificate extension"));
    int ok = X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) return fail(ossl_error("failed to add a certificate extension"));
    return {};
}

// A loose check: 1 to 253 printable ASCII characters with no space. Label rules are not enforced,
// so "a_b.example" passes.
bool valid_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (unsigned char c : host)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// Adds exactly one subject alternative name. A literal that parses as IPv4 or IPv6 becomes a 4- or
// 16-byte iPAddress, and anything else must pass valid_dns_name and becomes a dNSName.
Status add_subject_alt_name(X509* x, std::string_view host) {
    std::string h(host);
    unsigned char ip[16];
    int ip_len = 0;
    if (inet_pton(AF_INET, h.c_str(), ip) == 1)
        ip_len = 4;
    else if (inet_pton(AF_INET6, h.c_str(), ip) == 1)
        ip_len = 16;
    if (ip_len == 0 && !valid_dns_name(host))
        return fail("invalid host for a leaf certificate: not a DNS name or IP address");

    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    bool ok = names && gn;
    if (ok) {
        if (ip_len) {
            ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
            ok = os && ASN1_OCTET_STRING_set(os, ip, ip_len);
            if (ok)
                GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
            else
                ASN1_OCTET_STRING_free(os);
        } else {
            ASN1_IA5STRING* s = ASN1_IA5STRING_new();
            ok = s && ASN1_STRING_set(s, host.data(), static_cast<int>(host.size()));
            if (ok)
                GENERAL_NAME_set0_value(gn, GEN_DNS, s);
            else
                ASN1_IA5STRING_free(s);
        }
    }
    if (ok) {
        // Once pushed, the stack owns gn. Nulling gn keeps it from being freed twice below, since
        // GENERAL_NAME_free does nothing on null.
        ok = sk_GENERAL_NAME_push(names, gn) > 0;
        if (ok) gn = nullptr;
    }
    // The extension is encoded from names, so the stack is freed afterwards whether or not this
    // succeeded.
    if (ok) ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAME_free(gn);
    GENERAL_NAMES_free(names);
    if (!ok) return fail(ossl_error("failed to add the subject alternative name"));
    return {};
}

Result<crypto::Bytes> to_der(X509* x) {
    unsigned char* buf = nullptr;
    int len = i2d_X509(x, &buf);
    if (len <= 0) return fail(ossl_error("failed to encode the certificate"));
    crypto::Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

// Returns the error of any expression yielding a Status-like result, and otherwise continues.
#define NIMBREL_TRY(expr)                                                 \
    do {                                                                  \
        if (auto _st = (expr); !_st) return std::unexpected(_st.error()); \
    } while (0)

}  // namespace

// Shared by shared_ptr. Copies of a RootCa use the same key, certificate and clock.
struct RootCa::Impl {
    Pkey key;
    Cert cert;
    crypto::Bytes der;
    std::string pem;
    Clock clock;
};

namespace {

// Makes a self-signed v3 CA certificate: issuer equals subject, CA:TRUE and key usage are
// critical, and the subject key identifier lets leaves point back to it. Each call signs anew with
// the current clock, but the same key yields the same serial and subject.
Result<std::shared_ptr<RootCa::Impl>> build_ca(Pkey key, Clock clock) {
    Cert x(X509_new());
    if (!x) return fail(ossl_error("failed to allocate a certificate"));
    if (X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(ossl_error("failed to set the version"));
    NIMBREL_TRY(set_serial_from_key(x.get(), key.get()));
    X509_NAME* name = X509_get_subject_name(x.get());
    NIMBREL_TRY(add_name_entry(name, "CN", kCaCommonName));
    NIMBREL_TRY(add_name_entry(name, "O", kCaOrganization));
    if (X509_set_issuer_name(x.get(), name) != 1) return fail(ossl_error("failed to set the issuer"));
    NIMBREL_TRY(set_validity(x.get(), clock, kCaValiditySeconds));
    if (X509_set_pubkey(x.get(), key.get()) != 1) return fail(ossl_error("failed to set the public key"));
    NIMBREL_TRY(add_conf_ext(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE"));
    NIMBREL_TRY(add_conf_ext(x.get(), x.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"));
    NIMBREL_TRY(add_conf_ext(x.get(), x.get(), NID_subject_key_identifier, "hash"));
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail(ossl_error("failed to sign the CA certificate"));
    auto der = to_der(x.get());
    if (!der) return std::unexpected(der.error());
    auto impl = std::make_shared<RootCa::Impl>();
    impl->pem = der_to_pem("CERTIFICATE", *der);
    impl->der = std::move(*der);
    impl->key = std::move(key);
    impl->cert = std::move(x);
    impl->clock = std::move(clock);
    return impl;
}

Status write_exclusive(const std::string& path, std::string_view text) {
    // The file is created with mode 0600 and only if absent. An existing file is never
    // overwritten.
    auto created = create_file_exclusive(path, text, 0600);
    if (!created) return fail(path + ": " + created.error().message());
    return {};
}

}  // namespace

// The key exists only in memory. A new process gets a new key and a new CA certificate.
Result<RootCa> RootCa::ephemeral(Clock clock) {
    auto key = generate_p256();
    if (!key) return std::unexpected(key.error());
    auto impl = build_ca(std::move(*key), std::move(clock));
    if (!impl) return std::unexpected(impl.error());
    return RootCa(std::move(*impl));
}

Result<RootCa> RootCa::load_or_create(const std::string& key_path, std::string_view secret, Clock clock) {
    // Any failure to look at the file counts as absent; the exclusive create
    // below still refuses to replace whatever is there.
    std::error_code ec;
    auto st = std::filesystem::status(key_path, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) {
        // An existing file must unseal with the secret and hold a valid key. A wrong secret or
        // corrupt file fails rather than being replaced with a new key.
        auto der = decrypt_key_file(key_path, secret);
        if (!der) return std::unexpected(der.error());
        // Keeps the unsealed DER in SecretBytes, so it is wiped when this branch returns.
        SecretBytes plain{std::move(*der)};
        auto key = key_from_pkcs8(plain.bytes);
        if (!key) return std::unexpected(key.error());
        auto impl = build_ca(std::move(*key), std::move(clock));
        if (!impl) return std::unexpected(impl.error());
        return RootCa(std::move(*impl));
    }
    auto key = generate_p256();
    if (!key) return std::unexpected(key.error());
    auto der = pkcs8_der(key->get());
    if (!der) return std::unexpected(der.error());
    // Built before the file is written, so a failing build leaves no file behind.
    auto impl = build_ca(std::move(*key), std::move(clock));
    if (!impl) return std::unexpected(impl.error());
    // The key file is written last, and only if no file appeared at the path in the meantime.
    NIMBREL_TRY(encrypt_key_file(key_path, der->bytes, secret));
    return RootCa(std::move(*impl));
}

std::string RootCa::cert_pem() const { return impl_->pem; }
const crypto::Bytes& RootCa::cert_der() const { return impl_->der; }

// Issues a leaf for one host with a new P-256 key. The host goes into both the SAN and the CN.
// "[::1]" becomes "::1" and an iPAddress SAN, while "example.com" becomes a dNSName. The leaf is
// signed with the CA key and returned as certificate DER plus key PKCS#8 DER.
Result<LeafCertificate> RootCa::issue_leaf(std::string_view host) const {
    // A CONNECT target keeps an IPv6 literal in brackets; the certificate names the address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Cert x(X509_new());
    if (!x) return fail(ossl_error("failed to allocate a certificate"));
    if (X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(ossl_error("failed to set the version"));
    NIMBREL_TRY(add_subject_alt_name(x.get(), host));
    NIMBREL_TRY(add_name_entry(X509_get_subject_name(x.get()), "CN", host));
    if (X509_set_issuer_name(x.get(), X509_get_subject_name(impl_->cert.get())) != 1)
        return fail(ossl_error("failed to set the issuer"));
    NIMBREL_TRY(set_validity(x.get(), impl_->clock, kLeafValiditySeconds));
    auto key = generate_p256();
    if (!key) return std::unexpected(key.error());
    if (X509_set_pubkey(x.get(), key->get()) != 1) return fail(ossl_error("failed to set the public key"));
    // The serial comes from the leaf's own new key, not the CA's.
    NIMBREL_TRY(set_serial_from_key(x.get(), key->get()));
    // The authority key identifier is copied from the CA certificate's subject key identifier,
    // linking the leaf to its issuer.
    NIMBREL_TRY(add_conf_ext(x.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always"));
    if (X509_sign(x.get(), impl_->key.get(), EVP_sha256()) <= 0)
        return fail(ossl_error("failed to sign the leaf certificate"));
    auto der = to_der(x.get());
    if (!der) return std::unexpected(der.error());
    auto pkcs8 = pkcs8_der(key->get());
    if (!pkcs8) return std::unexpected(pkcs8.error());
    return LeafCertificate{std::move(*der), std::move(pkcs8->bytes)};
}

Result<crypto::Bytes> decrypt_key_file(const std::string& path, std::string_view secret) {
    // A sealed P-256 key is a few hundred bytes; refuse to slurp a huge file.
    auto read = read_file_bounded(path, 1u << 20);
    if (!read) {
        if (read.error().os_error) return fail(path + ": " + std::strerror(read.error().os_error));
        return fail(path + ": file too large for a CA key file");
    }
    const std::string& text = *read;
    // Sealed text must be valid UTF-8. Surrounding whitespace, such as a trailing newline, is
    // trimmed before unsealing.
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    auto plain = crypto::unseal(trim_unicode(text), secret, "the file");
    if (!plain) return std::unexpected(plain.error());
    return std::move(*plain);
}

Status encrypt_key_file(const std::string& path, crypto::ByteView pkcs8_der, std::string_view secret) {
    auto sealed = crypto::seal(pkcs8_der, secret);
    if (!sealed) return std::unexpected(sealed.error());
    return write_exclusive(path, *sealed);
}

std::string der_to_pem(std::string_view label, crypto::ByteView der) {
    std::string b64 = crypto::base64_encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
    // Base64 is cut into 64-character lines ending in CRLF. For example, 100 characters give lines
    // of 64 and 36.
    for (std::size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\r\n");
    out += "-----END " + std::string(label) + "-----\r\n";
    return out;
}

}  // namespace nimbrel::connect_proxy

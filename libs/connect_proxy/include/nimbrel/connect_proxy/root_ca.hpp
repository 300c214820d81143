#pragma once
// The local root certificate authority of the CONNECT proxy: an ECDSA P-256
// key and its self-signed certificate, which issue one leaf certificate per
// intercepted tunnel. The CA certificate is rebuilt at every start; only the
// key can persist, sealed in the key file under a secret.
#include <memory>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"
#include "nimbrel/crypto/bytes.hpp"

namespace nimbrel::connect_proxy {

inline constexpr const char* kCaCommonName = "Nimbrel Root CA";
inline constexpr const char* kCaOrganization = "Nimbrel";
inline constexpr long long kCaValiditySeconds = 630'720'000;  // 7,300 days
inline constexpr long long kLeafValiditySeconds = 7'776'000;  // 90 days

struct LeafCertificate {
    crypto::Bytes cert_der;
    crypto::Bytes key_pkcs8_der;
};

// Immutable after creation; every method may run from many threads at once.
class RootCa {
public:
    // A new key and certificate, nothing stored.
    static Result<RootCa> ephemeral(Clock clock = system_clock());
    // Loads the sealed key at `key_path`, or, when the file cannot be looked
    // at, creates a new key and writes the key file (mode 0600, never over an
    // existing file). An existing file that cannot be read or decrypted is an
    // error and is left untouched.
    static Result<RootCa> load_or_create(const std::string& key_path, std::string_view secret,
                                         Clock clock = system_clock());

    // PEM with 64-character base64 lines, every line ended by CR LF.
    std::string cert_pem() const;
    const crypto::Bytes& cert_der() const;
    // A fresh key and certificate for `host` on every call (no cache). An IP
    // address (an IPv6 one may come in brackets) gets an IP entry.
    Result<LeafCertificate> issue_leaf(std::string_view host) const;

    struct Impl;

private:
    explicit RootCa(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// The two sides of the key file: one line of base64 of the sealed PKCS#8 DER.
Result<crypto::Bytes> decrypt_key_file(const std::string& path, std::string_view secret);
// Creates the file exclusively (O_EXCL|O_NOFOLLOW, 0600); the directory must exist.
Status encrypt_key_file(const std::string& path, crypto::ByteView pkcs8_der, std::string_view secret);

// PEM text (RFC 7468) with CR LF line ends.
std::string der_to_pem(std::string_view label, crypto::ByteView der);

}  // namespace nimbrel::connect_proxy

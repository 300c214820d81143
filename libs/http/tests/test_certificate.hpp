/*
 * Builds an EC key and a matching self-signed X.509 v3 certificate in one pass of the constructor,
 * then keeps both as raw OpenSSL objects that it frees together on destruction. Callers borrow
 * them through the accessors or save them as PEM files, and the free function at the end makes a
 * throwaway certificate just to write the two files.
 */
#pragma once
// A self-signed P-256 test certificate, valid from a minute ago for an hour,
// for servers the tests run on 127.0.0.1.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace nimbrel::http_test_support {

class TestCertificate {
public:
    // `san` in OpenSSL's form, e.g. "IP:127.0.0.1" or "DNS:other.example";
    // `ca` adds the critical CA:TRUE basic constraint.
    explicit TestCertificate(const std::string& san = "IP:127.0.0.1", bool ca = false) {
        // The key comes first because both the public key and the final signature use it.
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        X509_set_version(cert_, X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
        // Issuer is set to the subject, and the signature below uses the certificate's own key,
        // which makes it self-signed.
        X509_set_issuer_name(cert_, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // This certificate is both issuer and subject here, so the extensions are built against it
        // alone.
        X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
        add_extension(ctx, NID_subject_alt_name, san.c_str());
        if (ca) add_extension(ctx, NID_basic_constraints, "critical,CA:TRUE");
        // Signing must stay last because the signature covers every field set above, and any later
        // change would invalidate it.
        if (X509_sign(cert_, key_, EVP_sha256()) <= 0) throw std::runtime_error("test certificate");
    }
    ~TestCertificate() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    // Copies are deleted because the destructor frees the raw pointers, so a copy would free them
    // twice.
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    // The returned pointers stay owned by this object and become invalid once it is destroyed.
    X509* cert() const { return cert_; }
    EVP_PKEY* key() const { return key_; }

    void write_cert(const std::string& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_X509(f, cert_);
        std::fclose(f);
    }
    void write_key(const std::string& path) const {
        FILE* f = std::fopen(path.c_str(), "w");
        PEM_write_PrivateKey(f, key_, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }

private:
    void add_extension(X509V3_CTX& ctx, int nid, const char* value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // Location -1 appends the extension after any added earlier.
        X509_add_ext(cert_, ext, -1);
        X509_EXTENSION_free(ext);
    }

    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

// Writes a new certificate for 127.0.0.1 and its key as two PEM files.
inline void write_test_certificate(const std::string& cert_path, const std::string& key_path) {
    const TestCertificate c;
    c.write_cert(cert_path);
    c.write_key(key_path);
}

}  // namespace nimbrel::http_test_support

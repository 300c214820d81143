#pragma once
// OpenSSL handles owned by unique_ptr, and OpenSSL's error queue as text.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::connect_proxy::detail {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// "<what>: <first queued OpenSSL error>", or `what` alone when none is queued;
// the queue is emptied either way.
inline std::string ossl_error(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// Every CERTIFICATE block of `pem`, parsed (trust_anchors.cpp); fails as
// parse_pem_certificates does.
Result<std::vector<Cert>> read_pem_certificates(std::string_view pem);

}  // namespace nimbrel::connect_proxy::detail

/*
 * Turns PEM text into certificates for checking upstream servers. read_pem_certificates parses
 * every block in order with OpenSSL, and parse_pem_certificates re-encodes each one as DER bytes.
 * test_upstream_roots reads a PEM file named by kTestUpstreamRootsVar and runs it through both,
 * but only in builds with NIMBREL_TEST_SEAMS; other builds ignore the path and report no roots.
 */
#include "nimbrel/connect_proxy/trust_anchors.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "nimbrel/base/files.hpp"
#include "openssl_handles.hpp"

namespace nimbrel::connect_proxy {

namespace {
// Caps the roots file read at 4 MiB.
constexpr std::size_t kRootsFileMax = 4 * 1024 * 1024;
}

Result<std::vector<detail::Cert>> detail::read_pem_certificates(std::string_view pem) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return fail("out of memory");
    std::vector<Cert> out;
    for (;;) {
        Cert x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!x) {
            // Looks at the newest queued error without removing it; PEM_R_NO_START_LINE from the
            // PEM library means no further block was found, which is how the loop ends after the
            // last certificate.
            const unsigned long e = ERR_peek_last_error();
            // The end of the text, not a broken block.
            if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
                // Empties the queue so this expected error does not show up in a later OpenSSL
                // error report.
                ERR_clear_error();
                break;
            }
            // The index counts from 1, so a failure on the third block reports certificate 3.
            return fail(detail::ossl_error(fmt::format("certificate {} does not parse", out.size() + 1).c_str()));
        }
        out.push_back(std::move(x));
    }
    // Text with no PEM block at all fails here instead of yielding an empty list.
    if (out.empty()) return fail("no certificate in the PEM text");
    return out;
}

Result<std::vector<crypto::Bytes>> parse_pem_certificates(std::string_view pem) {
    auto certs = detail::read_pem_certificates(pem);
    if (!certs) return fail(std::move(certs.error()));
    std::vector<crypto::Bytes> out;
    out.reserve(certs->size());
    for (const auto& x : *certs) {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509 allocates the DER buffer itself; the bytes are copied out
        // and the buffer is released with OPENSSL_free.
        const int n = i2d_X509(x.get(), &der);
        if (n <= 0) return fail(detail::ossl_error("certificate does not encode"));
        out.emplace_back(der, der + n);
        OPENSSL_free(der);
    }
    return out;
}

Result<std::optional<std::vector<crypto::Bytes>>> test_upstream_roots(const std::optional<std::string>& path_value) {
#ifdef NIMBREL_TEST_SEAMS
    // An unset or empty path means there are no test roots, and that is not an error.
    if (!path_value || path_value->empty()) return std::optional<std::vector<crypto::Bytes>>{};
    auto text = read_file_bounded(*path_value, kRootsFileMax, true);
    if (!text) return fail(fmt::format("{}: cannot read {}", kTestUpstreamRootsVar, *path_value));
    auto roots = parse_pem_certificates(*text);
    if (!roots)
        return std::unexpected(
            std::move(roots.error()).context(fmt::format("{}: {}", kTestUpstreamRootsVar, *path_value)));
    return std::optional<std::vector<crypto::Bytes>>(std::move(*roots));
#else
    (void)path_value;
    return std::optional<std::vector<crypto::Bytes>>{};
#endif
}

}  // namespace nimbrel::connect_proxy

/*
 * Checks that the built-in trust anchor bundle parses into self-signed CA certificates, and that
 * PEM bundles are accepted only when every certificate block decodes.
 */
#include "nimbrel/connect_proxy/trust_anchors.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "nimbrel/connect_proxy/root_ca.hpp"

namespace nimbrel::connect_proxy::test {
namespace {

TEST(TrustAnchors, BuiltInBundleIsSelfSignedCaCertificates) {
    auto roots = parse_pem_certificates(builtin_trust_anchors_pem());
    ASSERT_TRUE(roots) << roots.error().message();
    EXPECT_GT(roots->size(), 100u);
    for (const auto& der : *roots) {
        const unsigned char* p = der.data();
        // Each DER entry must decode as a certificate; a null result stops the test through
        // ASSERT_TRUE.
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_TRUE(x);
        EXPECT_EQ(X509_check_ca(x), 1);
        // Identical subject and issuer names mark the root as self-issued.
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
        X509_free(x);
    }
}

TEST(TrustAnchors, PemBundlesParseWholeOrNotAtAll) {
    auto ca = RootCa::ephemeral();
    ASSERT_TRUE(ca);
    const std::string pem = der_to_pem("CERTIFICATE", ca->cert_der());
    // Text before the first BEGIN line is skipped, so two copies of one certificate give two
    // entries.
    auto two = parse_pem_certificates("comment line\n" + pem + pem);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0], ca->cert_der());
    // Empty input fails rather than yielding an empty list.
    EXPECT_FALSE(parse_pem_certificates(""));
    // A well-formed block whose content is not a certificate still fails.
    EXPECT_FALSE(parse_pem_certificates("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    // A broken block behind a good one fails the whole bundle.
    EXPECT_FALSE(parse_pem_certificates(pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

}  // namespace
}  // namespace nimbrel::connect_proxy::test

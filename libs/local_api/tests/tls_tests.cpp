// The listener over TLS with a certificate made for the test.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "fixture.hpp"

namespace nimbrel::local_api::test {
namespace {

using namespace std::chrono_literals;

// A self-signed P-256 certificate for IP:127.0.0.1, written as two PEM files.
void write_test_certificate(const std::string& cert_path, const std::string& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert, key, EVP_sha256());
    FILE* c = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST_F(LocalApiTest, ServesHttpsWithTheConfiguredCertificate) {
    const std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    write_test_certificate(cert, key);
    std::uint16_t port = 0;
    {
        auto probe = runtime::bind_listener(rt_->executor(), SocketAddress{"127.0.0.1", 0, false});
        ASSERT_TRUE(probe);
        port = probe->local_endpoint().port();
    }
    auto cfg = base_config().with_tls_files(cert, key);
    cfg.bind_addr = SocketAddress{"127.0.0.1", port, false};
    asio::co_spawn(rt_->executor(), serve_local_api(cfg), asio::detached);
    const std::string line = "INFO nimbrel_local_api: Nimbrel local extension API listening on 127.0.0.1:" + std::to_string(port) + " (TLS)";
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
        seen = logged(line);
        if (!seen) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(seen) << log_->text();

    CURL* curl = curl_easy_init();
    std::string body;
    const std::string target = "https://127.0.0.1:" + std::to_string(port) + "/v1/status";
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Success needs both a good handshake and a verified certificate.
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        body.clear();
        connected = curl_easy_perform(curl) == CURLE_OK;
        if (!connected) std::this_thread::sleep_for(5ms);
    }
    curl_easy_cleanup(curl);
    ASSERT_TRUE(connected);
    EXPECT_EQ(body, R"({"status":"ok"})");
}

}  // namespace
}  // namespace nimbrel::local_api::test

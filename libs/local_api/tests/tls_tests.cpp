// The listener over TLS with a certificate made for the test.
#include "../../http/tests/test_certificate.hpp"
#include "fixture.hpp"

namespace nimbrel::local_api::test {
namespace {

using namespace std::chrono_literals;

using http_test_support::write_test_certificate;

// Binding port 0 lets the system pick a free port; the probe closes at the end of this block so
// serve_local_api can bind that same port.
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
    // The server runs detached on the runtime, so readiness is known only from its log: the loop
    // below polls for the TLS listening line for up to about two seconds (1000 tries × 2 ms).
    asio::co_spawn(rt_->executor(), serve_local_api(cfg), asio::detached);
    const std::string line =
        "INFO nimbrel_local_api: Nimbrel local extension API listening on 127.0.0.1:" + std::to_string(port) + " (TLS)";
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
    // NOPROXY "*" keeps any proxy from the environment off the loopback request, and CAINFO makes
    // curl trust the test certificate alone.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CAINFO, cert.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(p, s * n);
            // Returning the full byte count tells curl the chunk was consumed; any other value
            // aborts the transfer.
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Success needs both a good handshake and a verified certificate.
    bool connected = false;
    for (int i = 0; i < 200 && !connected; ++i) {
        // Cleared on each try so a partial body from a failed attempt is not kept.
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

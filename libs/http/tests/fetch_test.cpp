#include "nimbrel/http/fetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "loopback_server.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "tls_loopback_server.hpp"

namespace nimbrel::http {
namespace {

using nimbrel::http_test_support::LoopbackServer;

FetchOptions local_options() {
    FetchOptions o;
    o.use_proxy_env = false;
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.total_timeout = std::chrono::milliseconds(5000);
    return o;
}

TEST(Fetch, ReturnsBodyAndStatusOfAnyAnswer) {
    LoopbackServer server([](const std::string& path) {
        if (path == "/ok") return LoopbackServer::answer(200, "{\"a\":1}");
        if (path == "/err") return LoopbackServer::answer(500, "{\"tenant_id\":\"t\"}");
        return LoopbackServer::answer(404, "<html>nope</html>");
    });
    auto ok = fetch_blocking(server.url("/ok"), local_options());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "{\"a\":1}");
    auto err = fetch_blocking(server.url("/err"), local_options());
    ASSERT_TRUE(err) << err.error().message();
    EXPECT_EQ(err->status, 500);
    EXPECT_EQ(err->body, "{\"tenant_id\":\"t\"}");
    auto missing = fetch_blocking(server.url("/x"), local_options());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST(Fetch, FollowsRedirectsWithinLimits) {
    LoopbackServer server([&](const std::string& path) -> std::string {
        if (path == "/final") return LoopbackServer::answer(200, "done");
        if (path.starts_with("/hop/")) {
            int n = std::stoi(path.substr(5));
            std::string next = n == 0 ? "/final" : "/hop/" + std::to_string(n - 1);
            return LoopbackServer::answer(302, "", "Location: " + next + "\r\n");
        }
        if (path == "/ftp") return LoopbackServer::answer(301, "", "Location: ftp://127.0.0.1/x\r\n");
        if (path == "/file") return LoopbackServer::answer(307, "", "Location: file:///etc/passwd\r\n");
        return LoopbackServer::answer(404, "");
    });
    // /hop/4 takes five redirects: the limit.
    auto five = fetch_blocking(server.url("/hop/4"), local_options());
    ASSERT_TRUE(five) << five.error().message();
    EXPECT_EQ(five->body, "done");
    EXPECT_EQ(five->final_url, server.url("/final"));
    auto six = fetch_blocking(server.url("/hop/5"), local_options());
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error().message(), "too many redirects (more than 5)");
    for (const char* p : {"/ftp", "/file"}) {
        auto r = fetch_blocking(server.url(p), local_options());
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message(), "redirect to a non-http(s) URL refused");
    }
}

TEST(Fetch, RedirectPolicy) {
    EXPECT_TRUE(check_redirect("http://a/", "https://b/"));
    EXPECT_TRUE(check_redirect("https://a/", "HTTPS://b/"));
    EXPECT_TRUE(check_redirect("http://a/", "http://b/"));
    EXPECT_FALSE(check_redirect("https://a/", "http://b/"));
    EXPECT_FALSE(check_redirect("HTTPS://a/", "Http://b/"));
    EXPECT_FALSE(check_redirect("http://a/", "gopher://b/"));
    EXPECT_FALSE(check_redirect("http://a/", "//b/"));
}

TEST(Fetch, BodyCapAndTimeouts) {
    std::string big(4096, 'z');
    LoopbackServer server([&](const std::string& path) -> std::string {
        if (path == "/big") return LoopbackServer::answer(200, big);
        if (path == "/chunked")
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1000\r\n" + big +
                   "\r\n0\r\n\r\n";
        // Head only, then silence: the total time-out must end the fetch.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return "";
    });
    auto opts = local_options();
    opts.max_body_bytes = 1000;
    for (const char* p : {"/big", "/chunked"}) {
        auto r = fetch_blocking(server.url(p), opts);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().message(), "response body exceeds 1000 bytes");
    }
    opts.max_body_bytes = 4096;
    EXPECT_TRUE(fetch_blocking(server.url("/big"), opts));

    opts.total_timeout = std::chrono::milliseconds(150);
    auto start = std::chrono::steady_clock::now();
    auto slow = fetch_blocking(server.url("/slow"), opts);
    EXPECT_FALSE(slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

std::string scratch_file(const std::string& name) {
    const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
    auto dir = std::filesystem::path(scratch ? scratch : "/tmp") / ("fetch_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

TEST(Fetch, VerifiesCertificatesAndHostsAndRefusesDowngrades) {
    LoopbackServer plain([](const std::string&) { return LoopbackServer::answer(200, "plain"); });
    http_test_support::TlsLoopbackServer tls(
        [&](const std::string& path) {
            if (path == "/down") return LoopbackServer::answer(302, "", "Location: " + plain.url("/") + "\r\n");
            if (path == "/up") return LoopbackServer::answer(302, "", "Location: /ok\r\n");
            return LoopbackServer::answer(200, "secure");
        },
        "IP:127.0.0.1");
    http_test_support::TlsLoopbackServer wrong_name([](const std::string&) { return LoopbackServer::answer(200, "x"); },
                                                    "DNS:other.example");
    auto opts = local_options();
    opts.ca_file = scratch_file("tls.pem");
    tls.write_cert(opts.ca_file);

    auto ok = fetch_blocking(tls.url("/ok"), opts);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->body, "secure");
    EXPECT_EQ(fetch_blocking(tls.url("/up"), opts).value().body, "secure");
    auto down = fetch_blocking(tls.url("/down"), opts);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "redirect from https to http refused");

    // Not signed by a trusted CA: the system store does not know it.
    EXPECT_FALSE(fetch_blocking(tls.url("/ok"), local_options()));
    // Trusted, but issued for another name.
    auto other = local_options();
    other.ca_file = scratch_file("other.pem");
    wrong_name.write_cert(other.ca_file);
    EXPECT_FALSE(fetch_blocking(wrong_name.url("/"), other));
}

TEST(Fetch, ConnectionAndUrlErrors) {
    // A port that was just free: connection refused.
    int port;
    {
        LoopbackServer s([](const std::string&) { return std::string(); });
        port = s.port();
    }
    auto refused = fetch_blocking("http://127.0.0.1:" + std::to_string(port) + "/", local_options());
    EXPECT_FALSE(refused);
    EXPECT_FALSE(fetch_blocking("ftp://127.0.0.1/x", local_options()));
    EXPECT_FALSE(fetch_blocking("http://", local_options()));
}

TEST(Fetch, AsyncRunsOnBlockingPool) {
    LoopbackServer server([](const std::string&) { return LoopbackServer::answer(200, "hi"); });
    auto rt = runtime::Runtime::create(1, 1).value();
    auto r = rt->block_on(fetch(server.url("/"), local_options()));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "hi");
}

TEST(RedactUrl, MasksOnlyThePassword) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto c : {Case{"https://user:pw@host/path", "https://user:***@host/path"},
                   Case{"http://user:p@ss@host:8080/x?y=1", "http://user:***@host:8080/x?y=1"},
                   Case{"https://user@host/", "https://user@host/"}, Case{"https://host/a@b", "https://host/a@b"},
                   Case{"https://:pw@host", "https://:***@host"}, Case{"/etc/config.json", "/etc/config.json"},
                   Case{"postgres://u:secret@db/x", "postgres://u:***@db/x"}}) {
        EXPECT_EQ(redact_url(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace nimbrel::http

// The gateway driven by the curl command-line program, as a user would.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "proxy_fixture.hpp"

namespace nimbrel::proxy::test {
namespace {

using ::testing::HasSubstr;

// Runs a shell command (bounded by curl's own --max-time) and returns its output.
std::string run(const std::string& cmd) {
    // Only the command's standard output is captured. With -sS, curl's error text goes to stderr,
    // so a failed transfer usually yields an empty or partial string here.
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    // If the shell cannot be started, the empty result makes the following equality checks fail
    // instead of crashing.
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Adds nothing to the fixture; it only gives these curl-driven tests their own suite name.
class CurlCli : public GatewayFixture {};

TEST_F(CurlCli, PlainCallStreamAndUpload) {
    // Stops the test at once when curl is not on PATH, since every later step shells out to it.
    ASSERT_EQ(std::system("command -v curl >/dev/null"), 0);
    start();
    // --noproxy '*' keeps proxy environment variables from routing curl away from the local
    // gateway. --max-time 10 bounds every run, so popen cannot hang.
    const std::string base = "curl -sS --max-time 10 --noproxy '*' ";
    auto plain = run(base + "-H 'Content-Type: application/json' -d '{\"model\":\"m\",\"prompt\":\"hi\"}' " +
                     gateway_->url("/v1/completions"));
    EXPECT_EQ(plain, "{\"ok\":true}");

    script_ = [](http::Request&) -> asio::awaitable<http::Response> {
        class Events : public http::ByteStream {
        public:
            // Evaluation trace: the condition's i_++ runs before the chosen branch, so calls yield
            // n:1, then n:2, then [DONE] (i_ was 2), and a fourth call returns an empty optional,
            // which ends the stream.
            asio::awaitable<Result<std::optional<std::string>>> next() override {
                if (i_ == 3) co_return std::optional<std::string>();
                co_return std::optional<std::string>(i_++ == 2 ? std::string("data: [DONE]\n\n")
                                                               : "data: {\"n\":" + std::to_string(i_) + "}\n\n");
            }

        private:
            int i_ = 0;
        };
        http::Response r;
        r.headers.push_back({"Content-Type", "text/event-stream"});
        r.stream = std::make_unique<Events>();
        co_return r;
    };
    // --no-buffer makes curl write each event as it arrives. The output must equal the three
    // events joined, unchanged by the gateway.
    auto sse = run(base + "--no-buffer -d '{\"stream\":true}' " + gateway_->url("/v1/chat/completions"));
    EXPECT_EQ(sse, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: [DONE]\n\n");

    script_ = nullptr;
    // Files go under NIMBREL_TEST_SCRATCH when it is set, otherwise under /tmp.
    const char* scratch = std::getenv("NIMBREL_TEST_SCRATCH");
    auto dir = std::filesystem::path(scratch ? scratch : "/tmp") / "curl-cli";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "clean.txt") << "quarterly notes";
    std::ofstream(dir / "leak.txt") << "the key is " << kKey;
    // -F sends multipart/form-data. The clean file's text must reach the upstream inside the
    // multipart body.
    auto ok = run(base + "-F note=hello -F 'file=@" + (dir / "clean.txt").string() + "' " + gateway_->url("/v1/files"));
    EXPECT_EQ(ok, "{\"ok\":true}");
    ASSERT_FALSE(seen().empty());
    EXPECT_THAT(seen().back().body, HasSubstr("quarterly notes"));
    // The upload containing kKey must be refused before it reaches the upstream, with the policy
    // message in curl's output.
    auto blocked = run(base + "-F 'file=@" + (dir / "leak.txt").string() + "' " + gateway_->url("/v1/files"));
    EXPECT_THAT(blocked, HasSubstr("Request blocked by Nimbrel policy"));
}

}  // namespace
}  // namespace nimbrel::proxy::test

// The CONNECT relay's HTTP/1.1 reader over a stream that hands out the input
// in pieces. The first byte chooses requests or responses (to GET or HEAD)
// and the piece size. Every message read must write back to bytes that read
// as the same message (fields compared trimmed).
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nimbrel/base/text.hpp"
#include "nimbrel/connect_proxy/http_message.hpp"

namespace cp = nimbrel::connect_proxy;
namespace asio = boost::asio;

namespace {

class PieceStream final : public cp::ByteStream {
public:
    PieceStream(std::string_view input, std::size_t step) : input_(input), step_(step) {}
    asio::awaitable<nimbrel::Result<std::size_t>> read_some(std::span<char> buf) override {
        std::size_t n = std::min({buf.size(), step_, input_.size() - pos_});
        std::copy_n(input_.data() + pos_, n, buf.data());
        pos_ += n;
        co_return n;
    }
    asio::awaitable<nimbrel::Status> write_all(std::string_view) override { co_return nimbrel::Status{}; }

private:
    std::string_view input_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// Control characters become spaces and the reader trims around fields, so
// fields compare trimmed; the framing headers are the writer's own.
std::string shown(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        char buf[8];
        if (c < 0x20 || c >= 0x7f)
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
        else
            buf[0] = static_cast<char>(c), buf[1] = 0;
        out += buf;
    }
    return out;
}

std::string_view trimmed(std::string_view s) { return nimbrel::trim_unicode(s); }

bool same_apart_from_framing(const cp::HttpMessage& a, const cp::HttpMessage& b) {
    auto fields = [](const cp::HttpMessage& m) {
        std::vector<std::pair<std::string_view, std::string_view>> out;
        for (const auto& [n, v] : m.headers) {
            if (nimbrel::iequals_ascii(n, "content-length") || cp::is_transfer_encoding(n)) continue;
            out.emplace_back(trimmed(n), trimmed(v));
        }
        return out;
    };
    return trimmed(a.start_line) == trimmed(b.start_line) && fields(a) == fields(b) && a.body == b.body;
}

asio::awaitable<void> read_all(std::string_view input, std::size_t step, cp::ReadOptions o) {
    PieceStream stream(input, step);
    cp::BufferedReader reader(stream);
    if (!o.read_to_eof) o.interim_writer = &stream;
    for (int i = 0; i < 16; ++i) {
        auto m = co_await cp::read_message(reader, o);
        if (!m || !*m) co_return;
        const std::string bytes = cp::serialize_message(**m);
        PieceStream again_stream(bytes, bytes.size());
        cp::BufferedReader again_reader(again_stream);
        cp::ReadOptions exact = o;
        exact.interim_writer = nullptr;
        exact.max_line_bytes = o.max_line_bytes + 2;  // a bare line feed comes back as CR LF
        exact.max_header_bytes = SIZE_MAX;
        exact.max_header_lines = SIZE_MAX;
        auto again = co_await cp::read_message(again_reader, exact);
        if (!again || !*again || !same_apart_from_framing(**m, **again)) {
            std::fprintf(stderr, "read back differently: %s\nwritten: %s\n",
                         again ? (*again ? "another message" : "nothing") : again.error().message().c_str(),
                         shown(bytes).c_str());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    cp::ReadOptions o;
    o.limit = 1 << 20;
    o.read_to_eof = mode & 1;
    o.head_request = (mode & 3) == 3;
    o.max_line_bytes = 4096;
    o.max_header_bytes = 16 * 1024;
    o.max_header_lines = 100;
    const std::size_t step = (mode >> 2) == 0 ? SIZE_MAX : (mode >> 2);
    asio::io_context ctx;
    asio::co_spawn(ctx, read_all(input, step, o), asio::detached);
    ctx.run();
    return 0;
}

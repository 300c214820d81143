/*
 * Unit tests for the event-stream helpers. scan_event_stream masks findings in an upstream byte
 * stream and releases the stream in pieces; translate_event_stream rewrites chunks through a
 * StreamTranslator. A third group checks content-type detection and the unsupported-streaming
 * message. VectorStream plays the upstream by yielding canned chunks, and StreamScan::pieces
 * drains a scanner on a one-thread runtime. The scan tests fix where the scanner may cut: a short
 * stream comes out as one piece at its end, a key is masked whole wherever a cut lands, and no cut
 * splits a UTF-8 character.
 */
#include "nimbrel/proxy/answer.hpp"
#include "proxy_fixture.hpp"

namespace nimbrel::proxy::test {
namespace {

// Yields each stored chunk once, then an empty optional (end of stream) on every later call; it
// never returns an error.
class VectorStream : public http::ByteStream {
public:
    explicit VectorStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        if (i_ < chunks_.size()) co_return std::optional<std::string>(chunks_[i_++]);
        co_return std::optional<std::string>();
    }

private:
    std::vector<std::string> chunks_;
    std::size_t i_ = 0;
};

class StreamScan : public ::testing::Test {
protected:
    void SetUp() override { rt_ = std::move(*runtime::Runtime::create(1, 1)); }

    // The pieces the scanner releases for these upstream chunks.
    std::vector<std::string> pieces(std::vector<std::string> chunks) {
        // An error item is reported as a test failure and ends the loop, so out holds only the
        // pieces released before it.
        return rt_->block_on([&]() -> asio::awaitable<std::vector<std::string>> {
            auto up = std::make_unique<VectorStream>(std::move(chunks));
            auto s = scan_event_stream(inspector_, std::move(up));
            std::vector<std::string> out;
            for (;;) {
                auto item = co_await s->next();
                EXPECT_TRUE(item.has_value());
                if (!item || !*item) break;
                out.push_back(**item);
            }
            co_return out;
        }());
    }
    static std::string join(const std::vector<std::string>& v) {
        std::string s;
        for (auto& p : v) s += p;
        return s;
    }

    std::unique_ptr<runtime::Runtime> rt_;
    // Built once per test from the shared fake detectors; it masks kKey as "[KEY]".
    std::shared_ptr<const inspector::Inspector> inspector_ = fake_inspector();
};

TEST_F(StreamScan, ShortStreamsAreOnePieceAtTheEnd) {
    EXPECT_EQ(pieces({"abc", "def"}), (std::vector<std::string>{"abcdef"}));
    // At exactly 512 bytes the stream is still released as a single piece at its end.
    EXPECT_EQ(pieces({std::string(512, 'x')}), (std::vector<std::string>{std::string(512, 'x')}));
    // No input gives no pieces at all, not one empty piece.
    EXPECT_EQ(pieces({}), (std::vector<std::string>{}));
}

TEST_F(StreamScan, AKeyAcrossEveryCutPositionIsMaskedWhole) {
    const std::string key = kKey;
    // Leads of 0, 100 and 700 shift where the key sits relative to the cut. With lead 100 the key
    // starts at byte 101 and is 27 bytes long, so c runs from 101 to 128. That puts one cut just
    // before the key, one inside it at every byte, and one just after it.
    for (std::size_t lead : {0u, 100u, 700u}) {
        const std::string text = std::string(lead, '.') + " " + key + " " + std::string(900, '-');
        const std::size_t key_at = lead + 1;
        // A first chunk of 512 + c bytes puts the first cut at c; walk c across the key.
        for (std::size_t c = key_at; c <= key_at + key.size(); ++c) {
            std::vector<std::string> chunks{text.substr(0, 512 + c), text.substr(512 + c)};
            auto out = join(pieces(chunks));
            EXPECT_EQ(out.find("sk-"), std::string::npos) << "cut " << c;
            // The output must equal the input with only the key replaced, so no bytes near a cut
            // are lost or repeated.
            EXPECT_EQ(out, std::string(lead, '.') + " [KEY] " + std::string(900, '-')) << "cut " << c;
        }
    }
    // Byte-by-byte arrival: every position is a cut.
    std::vector<std::string> bytes;
    const std::string text = std::string(600, ' ') + key + std::string(600, ' ');
    // One chunk per byte, so the scanner must hold back any partial key however it arrives.
    for (char ch : text) bytes.emplace_back(1, ch);
    EXPECT_EQ(join(pieces(bytes)), std::string(600, ' ') + "[KEY]" + std::string(600, ' '));
}

TEST_F(StreamScan, CutsNeverSplitAUtf8Character) {
    // "é" is two bytes; put its first byte exactly where the cut falls.
    std::string text = std::string(99, 'a') + "\xC3\xA9" + std::string(600, 'b');
    // The first chunk is 612 bytes, putting the cut at 100. Byte 99 is 0xC3 and byte 100 is 0xA9,
    // so the first piece must be extended to 101 to keep "é" whole.
    auto out = pieces({text.substr(0, 612), text.substr(612)});
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], std::string(99, 'a') + "\xC3\xA9");
    EXPECT_EQ(join(out), text);
}

TEST_F(StreamScan, TranslatorRewritesAndFinishes) {
    // "skip" returning nullopt drops that chunk. finish() then adds "!" after the last chunk,
    // giving "ABCD!".
    class Upper : public StreamTranslator {
    public:
        std::optional<std::string> translate_chunk(std::string_view c) override {
            if (c == "skip") return std::nullopt;
            std::string s(c);
            for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return s;
        }
        std::optional<std::string> finish() override { return std::string("!"); }
    };
    auto out = rt_->block_on([&]() -> asio::awaitable<std::string> {
        std::vector<std::string> chunks{"ab", "skip", "cd"};
        auto up = std::make_unique<VectorStream>(std::move(chunks));
        auto t = translate_event_stream(std::move(up), std::make_unique<Upper>());
        std::string all;
        for (;;) {
            auto item = co_await t->next();
            if (!item || !*item) break;
            all += **item;
        }
        co_return all;
    }());
    EXPECT_EQ(out, "ABCD!");
}

TEST(EventStream, DetectionIsByteExact) {
    EXPECT_TRUE(is_event_stream("text/event-stream"));
    EXPECT_TRUE(is_event_stream("text/event-stream; charset=utf-8"));
    // Matching is case-sensitive, so the upper-case form is not recognised.
    EXPECT_FALSE(is_event_stream("TEXT/EVENT-STREAM"));
    // The provider name is inserted as given, in single quotes.
    EXPECT_EQ(unsupported_streaming_message("X y"), "streaming is not yet supported for provider 'X y'");
}

}  // namespace
}  // namespace nimbrel::proxy::test

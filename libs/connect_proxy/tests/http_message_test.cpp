/*
 * Tests the HTTP/1.1 reader and writer. On the reading side it covers read_message framing by
 * Content-Length, chunked coding or end of stream, header cleanup, limits, bodiless answers and
 * Expect: 100-continue. On the writing side it covers serialize_message, write_message and
 * blocked_reply. The fixture runs each reading coroutine to completion on its own runtime and
 * feeds a BufferedReader over an in-memory stream, collecting messages until the input ends or the
 * first error. ContinueStream and MeasuredStream replace the memory stream when a test must see
 * writes or read sizes.
 */
#include "nimbrel/connect_proxy/http_message.hpp"

#include "test_support.hpp"

namespace nimbrel::connect_proxy::test {
namespace {

class HttpMessageTest : public ::testing::Test {
protected:
    std::unique_ptr<runtime::Runtime> rt_ = make_runtime();

    // Every message the input holds, then the end or the first error.
    struct Outcome {
        std::vector<HttpMessage> messages;
        std::optional<std::string> error;
    };
    // Reads at most 10 messages. An empty optional from read_message is a clean end of input, so
    // reading stops without recording an error.
    Outcome read_all(std::string input, ReadOptions o = {}, std::size_t step = 7) {
        auto task = [](std::string in, ReadOptions opt, std::size_t st) -> asio::awaitable<Outcome> {
            MemoryStream s(std::move(in), st);
            BufferedReader r(s);
            Outcome out;
            for (int i = 0; i < 10; ++i) {
                auto m = co_await read_message(r, opt);
                if (!m) {
                    out.error = m.error().message();
                    break;
                }
                if (!*m) break;
                out.messages.push_back(std::move(**m));
            }
            co_return out;
        };
        return run(*rt_, task(std::move(input), o, step));
    }
    // Fails the test on an error or when no message was read; in the second case it returns an
    // empty HttpMessage so the caller's checks still run.
    HttpMessage one(std::string input, ReadOptions o = {}) {
        auto out = read_all(std::move(input), o);
        EXPECT_FALSE(out.error) << *out.error;
        EXPECT_FALSE(out.messages.empty());
        return out.messages.empty() ? HttpMessage{} : out.messages[0];
    }
    // After marking the test failed, it returns "" if the input was read without error.
    std::string error_of(std::string input, ReadOptions o = {}) {
        auto out = read_all(std::move(input), o);
        EXPECT_TRUE(out.error);
        return out.error.value_or("");
    }
};

// Options for answers: with read_to_eof set, a body with no usable framing runs to the end of the
// stream.
ReadOptions response() {
    ReadOptions o;
    o.read_to_eof = true;
    return o;
}

TEST_F(HttpMessageTest, RequestRoundTripAddsContentLength) {
    auto m = one("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(m.start_line, "GET / HTTP/1.1");
    ASSERT_EQ(m.headers.size(), 1u);
    EXPECT_EQ(m.headers[0], (std::pair<std::string, std::string>{"Host", "a"}));
    EXPECT_EQ(m.body, "");
    // The writer always states the length, adding Content-Length: 0 for an empty body.
    EXPECT_EQ(serialize_message(m), "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(HttpMessageTest, EmptyStreamAndBlankStartLine) {
    auto out = read_all("");
    EXPECT_TRUE(out.messages.empty());
    EXPECT_FALSE(out.error);
    // An empty stream is a clean end, but a start line that is blank or only spaces is an error.
    EXPECT_EQ(error_of("\r\n"), "empty request/status line");
    EXPECT_EQ(error_of("   \r\n"), "empty request/status line");
}

TEST_F(HttpMessageTest, HeaderLinesSplitAtFirstColonAndTrimmed) {
    auto m = one("POST /x HTTP/1.1\r\nX-Test :  a b \r\nNoColon\r\n   \r\nHost:a:443\r\n: empty\r\n\r\n");
    // "NoColon" and the line of spaces are dropped, "Host:a:443" splits at its first colon, and an
    // empty name is kept.
    std::vector<std::pair<std::string, std::string>> want = {{"X-Test", "a b"}, {"Host", "a:443"}, {"", "empty"}};
    EXPECT_EQ(m.headers, want);
    // A header block cut short by the end of the stream still counts.
    auto cut = one("GET / HTTP/1.1\r\nHost: a");
    EXPECT_EQ(cut.header("host"), "a");
}

TEST_F(HttpMessageTest, HeaderLookupIgnoresCaseAndTakesTheFirst) {
    auto m = one("GET / HTTP/1.1\r\nCONTENT-TYPE: a\r\nContent-Type: b\r\n\r\n");
    EXPECT_EQ(m.header("content-type"), "a");
    EXPECT_FALSE(m.header("accept"));
    // is_transfer_encoding compares the whole name, so a longer name does not match.
    EXPECT_TRUE(is_transfer_encoding("Transfer-Encoding"));
    EXPECT_FALSE(is_transfer_encoding("Transfer-Encodings"));
}

TEST_F(HttpMessageTest, ChunkedBodies) {
    // Chunked wins over Content-Length; extensions ignored, trailer discarded.
    auto m =
        one("POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
            "4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\nExpires: never\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    // "gzip, Chunked" ends in chunked regardless of case, so this body is chunked.
    EXPECT_EQ(m.body, "Wikipedia");
    auto both = read_all(
        "POST / HTTP/1.1\r\nTransfer-Encoding: "
        "chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n+a\r\n0123456789\r\n0\r\n\r\n"
        "GET /next HTTP/1.1\r\n\r\n");
    ASSERT_EQ(both.messages.size(), 2u);
    // Chunk sizes are hex: 1A is 26 and "+a" is read as 10, giving 36 bytes.
    EXPECT_EQ(both.messages[0].body.size(), 36u);
    EXPECT_EQ(both.messages[1].start_line, "GET /next HTTP/1.1");
    // The two bytes behind chunk data are not checked.
    EXPECT_EQ(one("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n").body, "abc");
    // A trailer cut by the end of the stream ends the body normally.
    EXPECT_EQ(one("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: y").body, "a");
}

TEST_F(HttpMessageTest, BadChunkSizeLines) {
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // "10000000000000000" has 17 hex digits, more than 64 bits can hold; the error quotes each bad
    // line back.
    for (std::string line : {"zz", "-1", "+", "", "1 2", "10000000000000000"}) {
        EXPECT_EQ(error_of(head + line + "\r\n"), "invalid chunk size line: " + line) << line;
    }
    EXPECT_EQ(error_of(head + "zz;ext=1\r\n"), "invalid chunk size line: zz;ext=1");
    EXPECT_EQ(error_of(head), "invalid chunk size line: ");  // the stream ends where a size line belongs
    // Data shorter than the declared chunk, or missing its line end, ends in early eof.
    EXPECT_EQ(error_of(head + "5\r\nab"), "early eof");
    EXPECT_EQ(error_of(head + "2\r\nab\r"), "early eof");
}

TEST_F(HttpMessageTest, ChunkedLimitIsExactAndOverflowSafe) {
    ReadOptions o;
    o.limit = 10;
    const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(one(head + "4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n", o).body, "abcdefghij");
    // 4 + 6 bytes meets the 10-byte limit exactly; 4 + 7 is one byte over.
    EXPECT_EQ(error_of(head + "4\r\nabcd\r\n7\r\nefghijk\r\n0\r\n\r\n", o), "chunked body exceeds the 10-byte limit");
    // FFFFFFFFFFFFFFFF is the largest 64-bit size, so adding it to the 4 bytes read would wrap
    // around; it is still reported as over the limit.
    EXPECT_EQ(error_of(head + "4\r\nabcd\r\nFFFFFFFFFFFFFFFF\r\n", o), "chunked body exceeds the 10-byte limit");
}

TEST_F(HttpMessageTest, ContentLengthRules) {
    // A leading plus is accepted, and only the 5 declared bytes go into the body.
    EXPECT_EQ(one("POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhelloXX").body, "hello");
    // Only the first Content-Length counts.
    EXPECT_EQ(one("POST / HTTP/1.1\r\ncontent-length: 2\r\nContent-Length: 5\r\n\r\nhello").body, "he");
    // None of these is a usable length: one is signed, one is repeated, one is not a number and
    // one is empty.
    for (std::string bad : {"-5", "5, 5", "abc", ""}) {
        // A request without a usable length has no body; what follows is the next request.
        auto req = read_all("POST / HTTP/1.1\r\nContent-Length: " + bad + "\r\n\r\nGET /n HTTP/1.1\r\n\r\n");
        ASSERT_EQ(req.messages.size(), 2u) << bad;
        EXPECT_EQ(req.messages[0].body, "");
        // A response runs to the end of the stream.
        auto resp = one("HTTP/1.1 200 OK\r\nContent-Length: " + bad + "\r\n\r\nall of it", response());
        EXPECT_EQ(resp.body, "all of it") << bad;
    }
    // Fewer body bytes than declared end in early eof, not in a short body.
    EXPECT_EQ(error_of("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd"), "early eof");
    EXPECT_EQ(one("HTTP/1.1 200 OK\r\n\r\nuntil the end", response()).body, "until the end");
}

TEST_F(HttpMessageTest, BodiesPastTheLimitAreRefusedNotCut) {
    ReadOptions o;
    o.limit = 4;
    // A body exactly at the limit passes; one byte more is refused whole, both with a declared
    // length and when reading to the end.
    EXPECT_EQ(one("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", o).body, "abcd");
    EXPECT_EQ(error_of("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", o),
              "message body exceeds the 4-byte limit");
    o.read_to_eof = true;
    EXPECT_EQ(one("HTTP/1.1 200 OK\r\n\r\nabcd", o).body, "abcd");
    EXPECT_EQ(error_of("HTTP/1.1 200 OK\r\n\r\nabcde", o), "message body exceeds the 4-byte limit");
}

TEST_F(HttpMessageTest, ResponsesWithoutBodies) {
    // No waiting for bytes that never come: 204, 304, 1xx and answers to HEAD.
    for (std::string status : {"204 No Content", "304 Not Modified", "100 Continue"}) {
        // A Content-Length of 50 on a bodiless status is ignored, so the next answer is parsed
        // from the bytes that follow.
        auto out = read_all(
            "HTTP/1.1 " + status + "\r\nContent-Length: 50\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
            response());
        ASSERT_EQ(out.messages.size(), 2u) << status;
        EXPECT_EQ(out.messages[0].body, "");
        EXPECT_EQ(out.messages[1].body, "x");
    }
    ReadOptions head = response();
    head.head_request = true;
    // An answer to HEAD has no body, so reading does not wait for the 50 declared bytes.
    EXPECT_EQ(one("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", head).body, "");
    EXPECT_EQ(status_code("HTTP/1.1 404 Not Found"), 404);
    // A status code needs three digits, so "20" gives nullopt.
    EXPECT_EQ(status_code("HTTP/1.1 20"), std::nullopt);
}

TEST_F(HttpMessageTest, BoundsAndEncoding) {
    ReadOptions o;
    o.max_line_bytes = 32;
    // The 40-byte path makes the start line longer than the 32-byte line limit.
    EXPECT_EQ(error_of("GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n", o), "line exceeds the 32-byte limit");
    o = ReadOptions{};
    o.max_header_lines = 3;
    EXPECT_EQ(error_of("GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n", o), "more than 3 header lines");
    // Bytes in the head must be valid UTF-8, while body bytes are kept exactly as sent.
    EXPECT_EQ(error_of("GET / HTTP/1.1\r\nX: \xff\xfe\r\n\r\n"), "stream did not contain valid UTF-8");
    // Bodies are bytes, not text.
    EXPECT_EQ(one("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xff\xfe").body, "\xff\xfe");
}

TEST_F(HttpMessageTest, WriterReplacesFramingWithOneContentLength) {
    HttpMessage m;
    m.start_line = "HTTP/1.1 200 OK";
    m.headers = {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"X-A", "1"}};
    m.body = "abc";
    // Both Content-Length 99 and Transfer-Encoding are dropped, and one Content-Length for the
    // 3-byte body goes after the remaining headers.
    EXPECT_EQ(serialize_message(m), "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabc");
    auto task = [](HttpMessage msg) -> asio::awaitable<std::string> {
        MemoryStream s("");
        if (auto w = co_await write_message(s, msg); !w) co_return "write: " + w.error().message();
        co_return s.written;
    };
    // write_message must put exactly the serialized bytes on the stream.
    EXPECT_EQ(run(*rt_, task(m)), serialize_message(m));
}

TEST_F(HttpMessageTest, ControlBytesInHeadersBecomeSpaces) {
    // A bare CR (or NUL, or any control byte but HTAB) must not reach the far
    // side, where it could start a header of its own.
    struct Case {
        std::string raw;
        std::string value;
    };
    // \x0b, \x1f and \x7f each become one space, which gives three spaces; a tab stays as it is.
    for (const Case& c : std::vector<Case>{{"a\rInjected: yes", "a Injected: yes"},
                                           {std::string("a\0b", 3), "a b"},
                                           {"a\x0b\x1f\x7f"
                                            "b",
                                            "a   b"},
                                           {"a\tb", "a\tb"}}) {
        // Both requests and answers are checked; answers are read with the response() options.
        for (bool answer : {false, true}) {
            const std::string start = answer ? "HTTP/1.1 200 OK" : "GET / HTTP/1.1";
            auto m =
                one(start + "\r\nX-C: " + c.raw + "\r\nContent-Length: 0\r\n\r\n", answer ? response() : ReadOptions{});
            ASSERT_EQ(m.headers.size(), 2u);
            EXPECT_EQ(m.headers[0], (std::pair<std::string, std::string>{"X-C", c.value})) << c.value;
            const std::string out = serialize_message(m);
            // The first CR in the output must be the start of a CRLF.
            EXPECT_EQ(out.find('\r'), out.find("\r\n")) << "bare CR left in " << out;
        }
    }
    // The start line gets the same replacement.
    EXPECT_EQ(one("GET /a\rb HTTP/1.1\r\n\r\n").start_line, "GET /a b HTTP/1.1");
}

TEST_F(HttpMessageTest, FramingIsReadAsItIsWrittenOn) {
    // Controls at the edge of a name or value become spaces that the writer
    // sends on; the far side trims them, so the reader must too, or the two
    // sides frame the body differently.
    for (const std::string& name :
         {std::string("Transfer-Encoding\0\0", 19), std::string("\x01Transfer-Encoding\x7f")}) {
        // The first name is 19 bytes: 17 for Transfer-Encoding plus two NULs. The second wraps the
        // name in \x01 and DEL.
        auto m = one("POST / HTTP/1.1\r\n" + name + ": chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(m.headers.at(0).first, "Transfer-Encoding");
        EXPECT_EQ(m.body, "abc");
    }
    // The string is 43 bytes because of two NULs, one after the name and one after the value.
    auto cl = one(std::string("POST / HTTP/1.1\r\nContent-Length\0: 3\0\r\n\r\nabc", 43));
    EXPECT_EQ(cl.headers.at(0), (std::pair<std::string, std::string>{"Content-Length", "3"}));
    EXPECT_EQ(cl.body, "abc");
    EXPECT_EQ(one("GET / HTTP/1.1\x01\r\n\r\n").start_line, "GET / HTTP/1.1");
    // A start line made only of control bytes turns into spaces and then trims to empty.
    EXPECT_EQ(error_of("\x01\x02\r\nHost: a\r\n\r\n"), "empty request/status line");
}

TEST_F(HttpMessageTest, RequestTransferEncodingMustEndInOneChunked) {
    const std::string body = "\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    for (std::string te : {"chunked, identity", "chunked, chunked", "gzip", "identity",
                           "chunked\r\nTransfer-Encoding: chunked", "chunked\r\nTransfer-Encoding: gzip"}) {
        // A request is refused when chunked is not last, when chunked appears twice in one value
        // or across two headers, or when chunked is missing.
        EXPECT_EQ(error_of("POST / HTTP/1.1\r\nTransfer-Encoding: " + te + body), kBadTransferEncoding) << te;
    }
    // gzip before chunked is allowed, whether in one header or split across two; separate
    // Transfer-Encoding headers are read as one list.
    for (std::string te : {"chunked", "gzip, Chunked", "gzip\r\nTransfer-Encoding: chunked"})
        EXPECT_EQ(one("POST / HTTP/1.1\r\nTransfer-Encoding: " + te + body).body, "abc") << te;
    // An answer whose last coding is not chunked runs to the end of the stream.
    auto m =
        one("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\n3\r\nabc", response());
    // The bytes are kept raw, chunk framing included, and the Content-Length of 2 is ignored.
    EXPECT_EQ(m.body, "3\r\nabc");
    EXPECT_TRUE(m.to_eof);
}

TEST_F(HttpMessageTest, BodilessAnswersKeepTheirOwnLength) {
    struct Case {
        std::string status;
        bool head;
        std::string written_headers;
    };
    // Answers to HEAD and 304 keep their declared Content-Length where it was; 204 and 101 lose
    // it; none of them gets a body written.
    for (const Case& c : std::vector<Case>{{"200 OK", true, "Content-Length: 1234\r\nX-A: 1\r\n"},
                                           {"304 Not Modified", false, "Content-Length: 1234\r\nX-A: 1\r\n"},
                                           {"204 No Content", false, "X-A: 1\r\n"},
                                           {"101 Switching Protocols", false, "X-A: 1\r\n"}}) {
        ReadOptions o = response();
        o.head_request = c.head;
        auto m = one("HTTP/1.1 " + c.status + "\r\nContent-Length: 1234\r\nX-A: 1\r\n\r\n", o);
        EXPECT_EQ(serialize_message(m), "HTTP/1.1 " + c.status + "\r\n" + c.written_headers + "\r\n") << c.status;
    }
}

// Yields the head at once but the body only after "100 Continue" was written.
class ContinueStream : public ByteStream {
public:
    ContinueStream(std::string head, std::string body) : head_(std::move(head)), body_(std::move(body)) {}
    // Reads come from the head until it is used up, then from body_. Body reads fail until
    // continued is set, and once the body is used up they return 0 bytes.
    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
        std::string& from = !head_.empty() ? head_ : body_;
        if (&from == &body_ && !continued) co_return fail("body read before 100 Continue");
        std::size_t n = std::min(buf.size(), from.size());
        std::copy_n(from.data(), n, buf.data());
        from.erase(0, n);
        co_return n;
    }
    asio::awaitable<Status> write_all(std::string_view bytes) override {
        // Only the exact 100 Continue status line unlocks the body; any other write locks it
        // again.
        continued = bytes == "HTTP/1.1 100 Continue\r\n\r\n";
        co_return Status{};
    }
    bool continued = false;

private:
    std::string head_, body_;
};

TEST_F(HttpMessageTest, ExpectContinueIsAnsweredBeforeTheBody) {
    auto task = [](std::string head, std::string body) -> asio::awaitable<Result<std::optional<HttpMessage>>> {
        ContinueStream s(std::move(head), std::move(body));
        BufferedReader r(s);
        ReadOptions o;
        // The interim answer is written back to the same ContinueStream, which is what unlocks its
        // body.
        o.interim_writer = &s;
        co_return co_await read_message(r, o);
    };
    for (auto [framing, body] : std::vector<std::pair<std::string, std::string>>{
             {"Content-Length: 5\r\n\r\n", "hello"},
             {"Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"}}) {
        // The Expect value is in mixed case, so the reader's comparison must ignore case.
        auto m = run(*rt_, task("POST / HTTP/1.1\r\nExpect: 100-Continue\r\n" + framing, body));
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ((*m)->body, "hello");
        // Answered here, so the server is not asked again.
        EXPECT_FALSE((*m)->header("expect"));
    }
}

// Records the largest read it was asked for.
class MeasuredStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buf) override {
        // Records the size of the buffer offered, not the number of bytes returned.
        largest = std::max(largest, buf.size());
        co_return co_await MemoryStream::read_some(buf);
    }
    std::size_t largest = 0;
};

TEST_F(HttpMessageTest, BodyMemoryFollowsTheBytesNotTheDeclaredLength) {
    // A peer that declares 25 MiB and sends a few bytes holds no 25 MiB buffer.
    auto task = [](std::string input) -> asio::awaitable<std::pair<std::string, std::size_t>> {
        MeasuredStream s(std::move(input), 1 << 20);
        BufferedReader r(s);
        auto m = co_await read_message(r, ReadOptions{});
        co_return std::pair{m ? std::string("ok") : m.error().message(), s.largest};
    };
    // 26214400 bytes is 25 MiB.
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 26214400\r\n\r\n";
    auto [early, largest] = run(*rt_, task(head + "x"));
    EXPECT_EQ(early, "early eof");
    // With only one byte arriving, no read asked for more than 64 KiB, despite the 25 MiB declared
    // length.
    EXPECT_LE(largest, 64u * 1024);
    auto [full, big] = run(*rt_, task(head + std::string(kBodyLimit, 'a')));
    EXPECT_EQ(full, "ok");
    // A body of kBodyLimit bytes reads in full, and no single read asks for more than 1 MiB.
    EXPECT_LE(big, 1u << 20);
    // The chunk size 1900000 in hex is 25 × 2^20, also 25 MiB, and only one data byte follows it.
    auto [chunk, chunk_largest] = run(*rt_, task("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1900000\r\nx"));
    EXPECT_EQ(chunk, "early eof");
    EXPECT_LE(chunk_largest, 64u * 1024);
}

TEST_F(HttpMessageTest, BlockedRepliesAreExact) {
    // true picks the request wording and false the response wording; the count becomes
    // finding_count, and Content-Length is the 75-byte JSON body.
    EXPECT_EQ(serialize_message(blocked_reply(true, 2)),
              "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 75\r\n\r\n"
              R"({"error":{"message":"Request blocked by Nimbrel policy","finding_count":2}})");
    EXPECT_EQ(blocked_reply(false, 0).body,
              R"({"error":{"message":"Response blocked by Nimbrel policy","finding_count":0}})");
}

}  // namespace
}  // namespace nimbrel::connect_proxy::test

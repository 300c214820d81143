/*
 * Inspects upstream answers before they reach the client. A buffered answer is scanned whole and
 * then passed unchanged, redacted, or replaced by a 403 error. A streamed answer is wrapped in a
 * byte stream that scans it piece by piece, holding back the tail of what it has read so that a
 * finding crossing a piece boundary is released whole. A second wrapper runs a provider's
 * translator over each streamed chunk. Only the buffered path records an audit event; the
 * streaming scanner logs its decisions and nothing more.
 */
#include "nimbrel/proxy/answer.hpp"

#include <fmt/format.h>

#include "nimbrel/base/text.hpp"
#include "nimbrel/inspection/multipart.hpp"
#include "nimbrel/inspection/text.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/json/writer.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::proxy {

using common::Action;
using common::InspectionResult;
using inspection::inspect_text;
using inspection::TextKind;

// This is a substring test, so a value with parameters such as "text/event-stream; charset=utf-8"
// also counts as an event stream.
bool is_event_stream(std::string_view content_type) {
    return content_type.find("text/event-stream") != std::string_view::npos;
}

std::string unsupported_streaming_message(std::string_view provider_name) {
    return fmt::format("streaming is not yet supported for provider '{}'", provider_name);
}

// Members are written by hand in ascending name order, matching the sorted compact form; a count
// of 2 with message "m" gives {"error":{"finding_count":2,"message":"m","type":...}}.
std::string policy_violation_json(std::string_view message, std::size_t finding_count) {
    std::string out = "{\"error\":{\"finding_count\":";
    json::append_u64(out, finding_count);
    out += ",\"message\":";
    json::append_string(out, message);
    out += ",\"type\":\"nimbrel_policy_violation\"}}";
    return out;
}

asio::awaitable<http::Response> scan_upstream_response(const GatewayState& state, unsigned status,
                                                       http::Headers headers, std::string body, std::string domain) {
    // The scan sees a lossily decoded copy, while an answer that is let through unchanged goes out
    // as the original bytes.
    std::string text = decode_utf8_lossy(body);
    InspectionResult result = co_await inspect_text(state.config->inspector, std::move(text), TextKind::Answer);
    co_await record_scan(state, "response", std::move(domain), result);
    const Action action = common::enforcement_action(result.action);
    const std::string findings = std::to_string(result.findings.size());
    // A block discards the upstream status, headers and body, and answers 403 with only the number
    // of findings.
    if (action == Action::Block) {
        logging::log(logging::Level::Warn, kLogTarget, "response blocked by Nimbrel policy", {{"findings", findings}});
        co_return http::Response::json(
            403, policy_violation_json("Response blocked by Nimbrel policy", result.findings.size()));
    }
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    // Redaction keeps the upstream status and headers but replaces the whole body with the
    // inspector's sanitized text.
    if (action == Action::Redact) {
        logging::log(logging::Level::Info, kLogTarget, "response redacted by Nimbrel policy", {{"findings", findings}});
        r.body = std::move(result.sanitized_prompt);
    } else {
        r.body = std::move(body);
    }
    co_return r;
}

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Wraps an upstream byte stream and hands out only text that has been scanned: each released piece
// is inspected on its own and is then passed, redacted, or ends the stream. Bytes stay unreleased
// until more than kHoldBack are pending or the upstream ends, so a finding that begins before a
// cut can be seen whole before the cut is fixed.
class EventStreamScanner final : public http::ByteStream {
public:
    EventStreamScanner(std::shared_ptr<const inspector::Inspector> inspector,
                       std::unique_ptr<http::ByteStream> upstream)
        : inspector_(std::move(inspector)), upstream_(std::move(upstream)) {}

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        for (;;) {
            // Once the stream has ended through an error, a block or the end of data, every later
            // call reports the end.
            if (ended_) co_return std::optional<std::string>();
            std::size_t cut = 0;
            bool released = false;
            // Reads until more than kHoldBack bytes are pending or the upstream ends; with
            // kHoldBack + 200 bytes pending the cut starts at 200, leaving exactly kHoldBack bytes
            // held back.
            while (!finished_) {
                auto item = co_await upstream_->next();
                // A read error drops the pending bytes without releasing them and hands the error
                // to the caller.
                if (!item) {
                    logging::error(kLogTarget, "upstream stream read error: {}", item.error().message());
                    ended_ = true;
                    pending_.clear();
                    upstream_.reset();
                    co_return fail(item.error());
                }
                if (!*item) {
                    finished_ = true;
                    upstream_.reset();
                    break;
                }
                pending_ += **item;
                if (pending_.size() > kHoldBack) {
                    cut = pending_.size() - kHoldBack;
                    released = true;
                    break;
                }
            }
            // The upstream ended before another overflow, so everything pending is flushed as one
            // last piece; if nothing is pending, the stream is over.
            if (!released) {
                if (pending_.empty()) {
                    ended_ = true;
                    co_return std::optional<std::string>();
                }
                cut = pending_.size();
            } else {
                cut = co_await settle_cut(cut);
            }

            // The released piece is scanned again on its own, separately from the window scan in
            // settle_cut, and its result alone decides its fate.
            std::string piece = pending_.substr(0, cut);
            pending_.erase(0, cut);
            std::string text = decode_utf8_lossy(piece);
            InspectionResult result = co_await inspect_text(inspector_, std::move(text), TextKind::Answer);
            const Action action = common::enforcement_action(result.action);
            const std::string findings = std::to_string(result.findings.size());
            // A block ends the stream without an error; pieces already returned have reached the
            // caller and are not taken back.
            if (action == Action::Block) {
                logging::log(logging::Level::Warn, kLogTarget, "response blocked by Nimbrel policy mid-stream",
                             {{"findings", findings}});
                ended_ = true;
                pending_.clear();
                upstream_.reset();
                co_return std::optional<std::string>();
            }
            if (action == Action::Redact) {
                logging::log(logging::Level::Info, kLogTarget, "response redacted by Nimbrel policy",
                             {{"findings", findings}});
                piece = std::move(result.sanitized_prompt);
            }
            if (!piece.empty()) co_return std::optional<std::string>(std::move(piece));
            // A piece redacted to nothing yields nothing; go on with the next one.
        }
    }

private:
    // Moves the cut forward off a UTF-8 continuation byte and past the end
    // of every finding that straddles it. The findings are located in the
    // window of one hold-back before the cut plus the held-back bytes, which
    // contains any finding up to 512 bytes long that crosses the cut.
    asio::awaitable<std::size_t> settle_cut(std::size_t cut) {
        // Moves only forward, so a cut that falls inside a multi-byte character lands just after
        // that character.
        auto to_boundary = [&](std::size_t c) {
            while (c < pending_.size() && is_continuation(static_cast<unsigned char>(pending_[c]))) ++c;
            return c;
        };
        cut = to_boundary(cut);
        // The window starts one hold-back before the cut, itself moved off any continuation byte,
        // and runs to the end of pending_.
        const std::size_t base = to_boundary(cut > kHoldBack ? cut - kHoldBack : 0);
        std::string_view window = std::string_view(pending_).substr(base);
        std::string text = decode_utf8_lossy(window);
        InspectionResult ahead = co_await inspect_text(inspector_, std::move(text), TextKind::Answer);
        if (ahead.findings.empty()) co_return cut;
        // Repeats while the cut keeps moving, because pushing it to one finding's end can land it
        // inside another overlapping finding; once the cut reaches the end of pending_, the loop
        // stops.
        for (bool moved = true; moved && cut < pending_.size();) {
            moved = false;
            for (const auto& f : ahead.findings) {
                if (f.snippet.empty()) continue;
                // Every occurrence of the snippet in the window is checked, overlapping ones
                // included, because a finding carries only its text and not its position.
                for (std::size_t at = window.find(f.snippet); at != std::string_view::npos;
                     at = window.find(f.snippet, at + 1)) {
                    std::size_t s = base + at, e = s + f.snippet.size();
                    // Example: with base 100, a snippet at window offsets 10 to 30 spans bytes 110
                    // to 130, so a cut at 120 moves to 130.
                    if (s < cut && e > cut) {
                        cut = to_boundary(e);
                        moved = true;
                    }
                }
            }
        }
        co_return cut;
    }

    std::shared_ptr<const inspector::Inspector> inspector_;
    std::unique_ptr<http::ByteStream> upstream_;
    // Bytes read but not yet released; after each release it holds the kHoldBack tail, which
    // becomes the start of the next window.
    std::string pending_;
    // Set when the upstream reports its end; the upstream is released at that point.
    bool finished_ = false;
    // Set once this stream has reported its end or an error; after that it only reports the end.
    bool ended_ = false;
};

// Feeds each upstream chunk to the translator and returns only non-empty output, looping past
// chunks that yield nothing. At the upstream's end, finish() is called once to collect any
// trailing output.
class TranslatedStream final : public http::ByteStream {
public:
    TranslatedStream(std::unique_ptr<http::ByteStream> upstream, std::unique_ptr<StreamTranslator> translator)
        : upstream_(std::move(upstream)), translator_(std::move(translator)) {}

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        for (;;) {
            if (finished_) co_return std::optional<std::string>();
            auto item = co_await upstream_->next();
            if (!item) co_return fail(item.error());
            if (!*item) {
                finished_ = true;
                auto last = translator_->finish();
                if (last && !last->empty()) co_return std::optional<std::string>(std::move(*last));
                co_return std::optional<std::string>();
            }
            auto out = translator_->translate_chunk(**item);
            if (out && !out->empty()) co_return std::optional<std::string>(std::move(*out));
        }
    }

private:
    std::unique_ptr<http::ByteStream> upstream_;
    std::unique_ptr<StreamTranslator> translator_;
    bool finished_ = false;
};

}  // namespace

// The returned stream takes ownership of the upstream; it records no audit event.
std::unique_ptr<http::ByteStream> scan_event_stream(std::shared_ptr<const inspector::Inspector> inspector,
                                                    std::unique_ptr<http::ByteStream> upstream) {
    return std::make_unique<EventStreamScanner>(std::move(inspector), std::move(upstream));
}

std::unique_ptr<http::ByteStream> translate_event_stream(std::unique_ptr<http::ByteStream> upstream,
                                                         std::unique_ptr<StreamTranslator> translator) {
    return std::make_unique<TranslatedStream>(std::move(upstream), std::move(translator));
}

}  // namespace nimbrel::proxy

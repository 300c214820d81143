// The text routes and the file route.
#include <fmt/format.h>

#include "common.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/common/finding.hpp"
#include "nimbrel/crypto/encoding.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/inspection/text.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/local_api/body.hpp"
#include "nimbrel/local_api/routes.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"
#include "nimbrel/storage/audit_event.hpp"
#include "nimbrel/storage/audit_store.hpp"

namespace nimbrel::local_api {

using common::Action;
using common::InspectionResult;

namespace detail {

// Thin wrapper over admit_extension_request: returns the response to send when refused, or nullopt
// when the request may proceed.
std::optional<http::Response> guard_extension_route(const LocalApiState& state, const http::Request& request,
                                                    std::string_view path) {
    return admit_extension_request(state, request.headers, path);
}

// Returns the part after the first '?', cut at '#': "/a?x=1#f" gives "x=1", and a target without
// '?' gives an empty view. The result views the caller's buffer.
std::string_view query_of(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    target.remove_prefix(q + 1);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    return target;
}

}  // namespace detail

namespace {

// response selects TextKind::Answer; otherwise the text is inspected as TextKind::Prompt.
asio::awaitable<InspectionResult> run_inspection(std::shared_ptr<inspector::Inspector> engine, std::string text,
                                                 bool response) {
    return inspection::inspect_text(std::move(engine), std::move(text),
                                    response ? inspection::TextKind::Answer : inspection::TextKind::Prompt);
}

http::Response result_response(const InspectionResult& result) {
    return http::Response::json(200, common::inspection_result_to_json(result));
}

// Replaces non-overlapping matches left to right and resumes after each replaced match, so
// inserted text is never searched again: replace_all("aaa", "aa", "b") gives "ba". from must not
// be empty; verify_and_redact skips empty snippets.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        auto at = text.find(from, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        out.append(to);
        pos = at + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// The JSON body is parsed before the guard runs, so a malformed body gets the body error rather
// than a guard refusal. Only prompts (response false) go through the second-opinion verifier, with
// masking rather than blocking. Both kinds are audited, under the domain "unknown" when the body
// gives none.
asio::awaitable<http::Response> extension_text_route(LocalApiState state, http::Request& request, bool response) {
    const std::string_view path = response ? "/v1/inspect-response" : "/v1/inspect";
    auto body = read_json_body<InspectRequest>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = detail::guard_extension_route(state, request, path)) co_return std::move(*refused);

    std::string domain = body->domain ? *body->domain : std::string("unknown");
    InspectionResult result = co_await run_inspection(state.inspector, body->text, response);
    if (!response) result = co_await verify_and_redact(std::move(result), std::move(body->text), state.verifier, false);
    co_await persist_audit_event(state, response ? "response" : "request", std::move(domain), result);
    co_return result_response(result);
}

// No extension guard, verifier or audit here. Console requests are screened instead by the
// header_check that build_router installs for "/" and "/ui/" paths.
asio::awaitable<http::Response> console_text_route(LocalApiState state, http::Request& request, bool response) {
    auto body = read_json_body<InspectRequest>(request);
    if (!body) co_return std::move(body.error());
    InspectionResult result = co_await run_inspection(state.inspector, std::move(body->text), response);
    co_return result_response(result);
}

// A result with only an action set and no findings, for uploads decided without scanning.
InspectionResult empty_result(Action action) {
    InspectionResult r;
    r.action = action;
    return r;
}

// File names are the client's: control characters would forge log lines.
std::string loggable(std::string_view name) { return file_inspector::escape_control_chars(name); }

}  // namespace

// Runs only when a verifier is set and the inspection allowed the text; any other action is
// returned unchanged. Any non-empty findings list turns the result into Redact, or Block when
// block_instead is set, even if no finding carries a replacement. The verifier's findings replace
// the engine's, and replacements apply in finding order to the already rewritten text.
asio::awaitable<InspectionResult> verify_and_redact(InspectionResult result, std::string text,
                                                    std::shared_ptr<SecondOpinionVerifier> verifier,
                                                    bool block_instead) {
    if (!verifier || result.action != Action::Allow) co_return result;
    std::vector<common::Finding> findings = co_await verifier->verify(text);
    if (findings.empty()) co_return result;
    std::string rewritten = text;
    for (const auto& f : findings) {
        // An empty snippet matches everywhere and would splice the
        // replacement between every byte; it marks nothing to mask.
        if (!f.redacted_replacement || f.snippet.empty()) continue;
        rewritten = replace_all(rewritten, f.snippet, *f.redacted_replacement);
    }
    InspectionResult out;
    out.action = block_instead ? Action::Block : Action::Redact;
    out.findings = std::move(findings);
    out.original_prompt = std::move(text);
    out.sanitized_prompt = std::move(rewritten);
    out.unmaskable_reason = std::move(result.unmaskable_reason);
    co_return out;
}

// No-op without an audit store. Failures to build or store the event are only logged, and the
// caller's response is unaffected.
asio::awaitable<void> persist_audit_event(const LocalApiState& state, std::string event_type, std::string domain,
                                          const InspectionResult& result) {
    if (!state.audit) co_return;
    // Holds its own reference to the audit access so it stays alive across the co_await,
    // independent of the caller's state reference.
    std::shared_ptr<const AuditAccess> audit = state.audit;
    auto event =
        storage::new_audit_event(event_type, result.action, std::move(domain), result.findings, state.env->clock);
    Status stored;
    if (!event)
        stored = fail(std::move(event.error()));
    else
        stored = co_await audit->store->insert(audit->tenant_id, std::move(*event));
    if (!stored)
        logging::warn(kLogTarget, "local API: failed to persist audit event for '{}': {}", event_type,
                      stored.error().message());
}

// Recognises a file type from its leading bytes and returns the first matching label. Only a fixed
// prefix is examined (for webp, also bytes 8 to 11), so input too short for every check returns
// nullopt. The returned views point to literals, not into b.
std::optional<std::string_view> sniff_file_type(std::string_view b) {
    if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
    if (b.size() >= 5 && b.substr(0, 5) == "%PDF-") return "pdf";
    if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "gif";
    if (b.size() >= 2 && b.substr(0, 2) == "BM") return "bmp";
    if (b.size() >= 4 &&
        (b.substr(0, 4) == std::string_view("II\x2A\x00", 4) || b.substr(0, 4) == std::string_view("MM\x00\x2A", 4)))
        return "tif";
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
    return std::nullopt;
}

// Case-insensitive exact match against a fixed list: "TXT" counts, "txt.gz" does not. Decides
// whether a Redact verdict may stand for an upload.
bool is_plain_text_extension(std::string_view extension) {
    static constexpr std::string_view kPlain[] = {"md",  "txt", "csv",  "log",  "yml",
                                                  "xml", "htm", "json", "yaml", "html"};
    const std::string e = ascii_lower(extension);
    for (auto p : kPlain)
        if (e == p) return true;
    return false;
}

// Lower-cased text after the last dot, or the whole name when there is no dot. "a.tar.GZ" gives
// "gz", "README" gives "readme", and "file." gives an empty string.
std::string declared_extension(std::string_view filename) {
    auto dot = filename.rfind('.');
    return ascii_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
}

// Audit domain field for uploads: "docs (a.pdf)" with a domain, or the bare file name when the
// domain is missing or empty.
std::string upload_audit_label(const std::optional<std::string>& domain, std::string_view filename) {
    if (domain && !domain->empty()) return fmt::format("{} ({})", *domain, filename);
    return std::string(filename);
}

asio::awaitable<http::Response> handle_inspect(LocalApiState state, http::Request& request) {
    co_return co_await extension_text_route(std::move(state), request, false);
}

asio::awaitable<http::Response> handle_inspect_response(LocalApiState state, http::Request& request) {
    co_return co_await extension_text_route(std::move(state), request, true);
}

asio::awaitable<http::Response> handle_ui_inspect(LocalApiState state, http::Request& request) {
    co_return co_await console_text_route(std::move(state), request, false);
}

asio::awaitable<http::Response> handle_ui_inspect_response(LocalApiState state, http::Request& request) {
    co_return co_await console_text_route(std::move(state), request, true);
}

// Guarded like the text routes once the body parses. The declared extension holds only when the
// bytes don't sniff as another type. The policy's upload action for the resulting extension then
// blocks the file, passes it unscanned, or extracts and inspects its text on the blocking pool.
// Every outcome past the guard except a bad base64 payload is audited as "file".
asio::awaitable<http::Response> handle_inspect_file(LocalApiState state, http::Request& request) {
    auto body = read_json_body<InspectFileRequest>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = detail::guard_extension_route(state, request, "/v1/inspect-file")) co_return std::move(*refused);

    const std::string label = upload_audit_label(body->domain, body->filename);
    auto decoded = crypto::base64_decode(body->data_base64);
    if (!decoded) {
        logging::warn(kLogTarget, "inspect-file: invalid base64 payload for '{}': {}", loggable(body->filename),
                      decoded.error().message());
        co_return detail::status_only(400);
    }
    // Copies the decoded bytes and frees the decoded buffer right away, so only one copy of a
    // large upload is held while it is scanned.
    std::string bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    decoded->clear();
    decoded->shrink_to_fit();

    std::string extension = declared_extension(body->filename);
    std::string effective_name = body->filename;
    // Two bytes such as "BM" are enough to look like an image; text that
    // merely starts with them must still be read as the text it claims to be.
    std::optional<std::string> declared_text_name;
    // The comparison is exact, so a sniffed type also replaces a differently spelled declared one:
    // "photo.jpeg" whose bytes sniff as jpg becomes "upload.jpg". A plain-text declared name is
    // kept as a fallback for extraction.
    if (auto sniffed = sniff_file_type(bytes); sniffed && *sniffed != extension) {
        if (is_plain_text_extension(extension)) declared_text_name = body->filename;
        logging::info(kLogTarget,
                      "inspect-file: '{}' has no matching extension; magic bytes look like .{}, scanning as that",
                      loggable(body->filename), *sniffed);
        extension = std::string(*sniffed);
        effective_name = "upload." + extension;
    }

    InspectionResult result;
    switch (state.inspector->upload_action(extension)) {
        case policy::UploadAction::Block:
            logging::warn(kLogTarget, "upload '{}' blocked by policy for extension '.{}'", loggable(body->filename),
                          loggable(extension));
            result = empty_result(Action::Block);
            break;
        case policy::UploadAction::Allow:
            logging::info(kLogTarget, "upload '{}' allowed unscanned per policy for extension '.{}'",
                          loggable(body->filename), loggable(extension));
            result = empty_result(Action::Allow);
            break;
        case policy::UploadAction::Inspect: {
            // Extraction (OCR included) and the inspection of its text are
            // CPU-bound and may take long: both run on the blocking pool.
            struct Scanned {
                std::string text;
                InspectionResult result;
                bool as_declared = false;
            };
            // Captures by value (the engine by shared pointer, the bytes moved in) because the job
            // runs on another thread while this coroutine is suspended. Extraction tries the
            // effective name first. If that fails and a fallback exists, it retries under the
            // declared text name.
            auto job = [engine = state.inspector, name = effective_name, fallback = declared_text_name,
                        bytes = std::move(bytes)]() -> std::expected<Scanned, file_inspector::ExtractFailure> {
                bool as_declared = false;
                auto text = file_inspector::extract_text(name, file_inspector::byte_view(bytes), engine->ocr().get());
                if (!text && fallback) {
                    text =
                        file_inspector::extract_text(*fallback, file_inspector::byte_view(bytes), engine->ocr().get());
                    as_declared = text.has_value();
                }
                if (!text) return std::unexpected(std::move(text.error()));
                InspectionResult r = engine->inspect(*text);
                return Scanned{std::move(*text), std::move(r), as_declared};
            };
            auto scanned = co_await runtime::run_blocking(std::move(job));
            // A file that can't be extracted is let through as Allow, with only a warning.
            if (!scanned) {
                logging::warn(kLogTarget, "inspect-file: '{}' could not be scanned ({}) — allowed through unscanned",
                              loggable(scanned.error().file_name), scanned.error().error);
                result = empty_result(Action::Allow);
                break;
            }
            // The file was read as its declared text type, so the extension reverts to the
            // declared one. For example, "notes.txt" that began with "BM" and failed as a bmp is
            // judged as txt and may keep a Redact verdict.
            if (scanned->as_declared) {
                logging::info(kLogTarget,
                              "inspect-file: '{}' is not a readable .{}; scanned as the text its name declares",
                              loggable(body->filename), extension);
                extension = declared_extension(body->filename);
            }
            std::string text = std::move(scanned->text);
            result = std::move(scanned->result);
            // A Redact verdict on a type that can't be masked in place becomes the policy's
            // unmaskable-file action, with RequireApproval and Redact turned into Block. A pdf
            // with findings and a fallback of Redact therefore ends as Block with an
            // unmaskable_reason.
            if (result.action == Action::Redact && !is_plain_text_extension(extension)) {
                Action fallback = state.inspector->policy().security.unmaskable_file_action;
                if (fallback == Action::RequireApproval || fallback == Action::Redact) fallback = Action::Block;
                result.action = fallback;
                result.unmaskable_reason = fmt::format(
                    "'.{}' files can't be masked in place, so the policy's unmaskable-file fallback ({}) was applied "
                    "to this upload instead of Mask it.",
                    extension, common::action_name(fallback));
            }
            // block_instead is true here, so verifier findings on an allowed upload block it
            // rather than mask it.
            result = co_await verify_and_redact(std::move(result), std::move(text), state.verifier, true);
            break;
        }
    }
    co_await persist_audit_event(state, "file", label, result);
    co_return result_response(result);
}

}  // namespace nimbrel::local_api

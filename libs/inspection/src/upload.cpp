/*
 * Gathers the text of a multipart/form-data body and inspects it as a single prompt. Text fields
 * are decoded by their charset and appended one per line. Each file part is first judged by upload
 * policy on its extension; when it is to be inspected, its text is extracted on the blocking pool
 * and appended the same way. A Block policy ends the whole inspection at once, while unreadable
 * parts, failed extractions and a parse error partway through only drop what they cover.
 */
#include "nimbrel/inspection/upload.hpp"

#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/inspection/multipart.hpp"
#include "nimbrel/inspection/text.hpp"
#include "nimbrel/inspector/inspector.hpp"
#include "nimbrel/logging/logging.hpp"
#include "nimbrel/runtime/runtime.hpp"

namespace nimbrel::inspection {

using common::Action;
using common::InspectionResult;

asio::awaitable<InspectionResult> inspect_multipart(std::shared_ptr<const inspector::Inspector> inspector,
                                                    std::string_view content_type, std::string_view body,
                                                    std::string_view log_target) {
    using file_inspector::escape_control_chars;
    auto boundary = multipart_boundary(content_type);
    // Without a usable boundary nothing is parsed, and the result is that of inspecting an empty
    // prompt.
    if (!boundary) {
        logging::warn(log_target, "multipart request had no parseable boundary: {}", boundary.error().message());
        std::string empty;
        co_return co_await inspect_text(inspector, std::move(empty), TextKind::Prompt);
    }
    std::string text;
    MultipartReader reader(body, *boundary);
    for (;;) {
        auto part = reader.next();
        if (!part) {
            logging::warn(log_target, "multipart parse error mid-stream: {}", part.error().message());
            // Parts read before the error stay in text and are still inspected below.
            break;
        }
        if (!*part) break;
        MultipartPart& p = **part;
        if (!p.filename) {
            if (p.body_error) continue;
            // A text field defaults to UTF-8 when it has no Content-Type or no charset parameter.
            std::string label = "utf-8";
            if (p.content_type) {
                if (auto mt = parse_media_type(*p.content_type))
                    if (auto cs = mt->param("charset")) label = std::string(*cs);
            }
            text += decode_text(p.body, label);
            text += '\n';
            continue;
        }
        const std::string& file = *p.filename;
        const std::string ext(upload_extension(file));
        // The extension is passed without the dot and with its case kept, so "a.PDF" is looked up
        // as PDF.
        switch (inspector->upload_action(ext)) {
            case policy::UploadAction::Block: {
                logging::warn(log_target, "upload '{}' blocked by policy for extension '.{}'",
                              escape_control_chars(file), escape_control_chars(ext));
                InspectionResult blocked;
                blocked.action = Action::Block;
                // Returns before any collected text is inspected.
                co_return blocked;
            }
            case policy::UploadAction::Allow:
                logging::info(log_target, "upload '{}' allowed unscanned per policy for extension '.{}'",
                              escape_control_chars(file), escape_control_chars(ext));
                continue;
            case policy::UploadAction::Inspect:
                break;
        }
        if (p.body_error) {
            logging::warn(log_target, "failed reading multipart file field '{}': {}", escape_control_chars(file),
                          *p.body_error);
            continue;
        }
        // Extraction (and OCR) is blocking, CPU-bound work.
        auto job = [inspector, name = file, bytes = std::string(p.body)]() {
            return file_inspector::extract_text(name, file_inspector::byte_view(bytes), inspector->ocr().get());
        };
        // The job holds its own copies of the file name and bytes while it runs on the blocking
        // pool.
        auto extracted = co_await runtime::run_blocking(std::move(job));
        if (!extracted) {
            logging::warn(log_target, "uploaded file '{}' could not be scanned ({}) — allowed through unscanned",
                          escape_control_chars(extracted.error().file_name), extracted.error().error);
            continue;
        }
        text += *extracted;
        text += '\n';
    }
    InspectionResult r = co_await inspect_text(std::move(inspector), std::move(text), TextKind::Prompt);
    if (r.action == Action::Redact) r.action = Action::Block;
    co_return r;
}

}  // namespace nimbrel::inspection

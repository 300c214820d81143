#include "nimbrel/file_inspector/pdf_text.hpp"

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "nimbrel/logging/logging.hpp"

namespace nimbrel::file_inspector {
namespace {

// Poppler keeps process-wide state (its global parameters, the diagnostics
// hook); one document at a time keeps that safe without relying on its internals.
std::mutex& poppler_mutex() {
    static std::mutex m;
    return m;
}

// `closure` is the last-diagnostic text of the document being read, if any.
void on_poppler_diagnostic(const std::string& message, void* closure) {
    logging::debug(kLogTarget, "poppler: {}", message);
    if (closure) *static_cast<std::string*>(closure) = message;
}

}  // namespace

Result<std::string> extract_pdf_text(ByteView pdf, const ExtractLimits& limits) {
    if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return fail("PDF is too large to read");
    std::lock_guard lock(poppler_mutex());
    std::string last;
    poppler::set_debug_error_function(on_poppler_diagnostic, &last);
    struct Reset {
        ~Reset() { poppler::set_debug_error_function(on_poppler_diagnostic, nullptr); }
    } reset;

    try {
        std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
            reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
        if (!doc) {
            if (last.empty()) return fail("could not read the PDF document");
            return fail(fmt::format("could not read the PDF document: {}", last));
        }
        if (doc->is_locked()) return fail("the PDF document is password-protected");
        std::string out;
        const int pages = doc->pages();
        for (int i = 0; i < pages; ++i) {
            std::unique_ptr<poppler::page> page(doc->create_page(i));
            if (!page) continue;
            auto bytes = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
            if (i > 0) out += '\n';
            out.append(bytes.data(), bytes.size());
            if (out.size() > limits.max_output_bytes)
                return fail(fmt::format("PDF text exceeds the {}-byte limit", limits.max_output_bytes));
        }
        return out;
    } catch (const std::exception& e) {
        return fail(fmt::format("PDF text extraction failed: {}", e.what()));
    }
}

}  // namespace nimbrel::file_inspector

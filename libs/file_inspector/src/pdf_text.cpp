#include "nimbrel/file_inspector/pdf_text.hpp"

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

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

// Poppler sizes its cross-reference table (and walks all of it, more than
// once when it rebuilds a broken one) by the largest object number the file
// names: a trailer's /Size, an xref subsection or /Index range, an "N G obj"
// header. A few hundred bytes naming object 30,000,000 took a minute and
// 1.2 GB. A real file holds at least about a byte per object, so numbers
// past the file's size (with a floor for small files) are refused up front.
constexpr std::uint64_t kMinObjectNumberBound = 100'000;

bool is_pdf_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number at `i` (advanced past it), saturating; nullopt without a digit.
std::optional<std::uint64_t> number_at(std::string_view s, std::size_t& i) {
    if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
    std::uint64_t v = 0;
    while (i < s.size() && is_digit(s[i])) {
        v = v > UINT64_MAX / 20 ? UINT64_MAX / 2 : v * 10 + static_cast<std::uint64_t>(s[i] - '0');
        ++i;
    }
    return v;
}

void skip_space(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_pdf_space(s[i])) ++i;
}

// The largest object number the file names where Poppler would size its table by it.
std::uint64_t largest_object_number(std::string_view s) {
    std::uint64_t top = 0;
    auto note = [&](std::uint64_t v) { top = std::max(top, v); };
    // "/Size N"
    for (std::size_t at = s.find("/Size"); at != std::string_view::npos; at = s.find("/Size", at + 1)) {
        std::size_t i = at + 5;
        skip_space(s, i);
        if (auto v = number_at(s, i)) note(*v);
    }
    // "/Index [first count ...]"
    for (std::size_t at = s.find("/Index"); at != std::string_view::npos; at = s.find("/Index", at + 1)) {
        std::size_t i = at + 6;
        skip_space(s, i);
        if (i >= s.size() || s[i] != '[') continue;
        ++i;
        for (;;) {
            skip_space(s, i);
            auto first = number_at(s, i);
            skip_space(s, i);
            auto count = number_at(s, i);
            if (!first || !count) break;
            note(*first + *count);
        }
    }
    // "xref" then subsections "first count" each followed by count entries.
    for (std::size_t at = s.find("xref"); at != std::string_view::npos; at = s.find("xref", at + 1)) {
        std::size_t i = at + 4;
        for (;;) {
            skip_space(s, i);
            auto first = number_at(s, i);
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
            auto count = number_at(s, i);
            if (!first || !count) break;
            note(*first + *count);
            // Entries are 20 bytes each; skip them to reach the next subsection.
            if (*count > (s.size() - std::min(i, s.size())) / 20) break;
            i += static_cast<std::size_t>(*count) * 20;
        }
    }
    // "N G obj"
    for (std::size_t at = s.find("obj"); at != std::string_view::npos; at = s.find("obj", at + 1)) {
        std::size_t i = at;
        while (i > 0 && is_pdf_space(s[i - 1])) --i;
        std::size_t gen_end = i;
        while (i > 0 && is_digit(s[i - 1])) --i;
        if (i == gen_end) continue;
        std::size_t num_end = i;
        while (i > 0 && is_pdf_space(s[i - 1])) --i;
        if (i == num_end) continue;
        std::size_t end = i;
        while (i > 0 && is_digit(s[i - 1])) --i;
        if (i == end) continue;
        std::size_t j = i;
        if (auto v = number_at(s, j)) note(*v);
    }
    return top;
}

}  // namespace

Result<std::string> extract_pdf_text(ByteView pdf, const ExtractLimits& limits) {
    if (pdf.size() > static_cast<std::size_t>(INT_MAX)) return fail("PDF is too large to read");
    const std::uint64_t bound = std::max<std::uint64_t>(kMinObjectNumberBound, pdf.size());
    if (auto top = largest_object_number(std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size()));
        top > bound)
        return fail(
            fmt::format("could not read the PDF document: object number {} is beyond what a file of {} "
                        "bytes can hold",
                        top, pdf.size()));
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

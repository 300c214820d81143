#pragma once
// extract_text: an uploaded file (name and bytes) turned into text for inspection.
// Blocking and CPU-bound: callers run it on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "nimbrel/base/text.hpp"
#include "nimbrel/file_inspector/ocr_engine.hpp"

namespace nimbrel::file_inspector {

inline constexpr std::string_view kLogTarget = "nimbrel_file_inspector";

struct ExtractFailure {
    std::string file_name;  // exactly as the caller passed it
    std::string error;      // outermost message only
    bool operator==(const ExtractFailure&) const = default;
};

// Bounds on what one document may make us allocate. Archives are untrusted:
// declared sizes are only upper bounds, and these caps stop zip bombs.
struct ExtractLimits {
    std::size_t max_entry_bytes = std::size_t{256} << 20;     // one inflated archive entry
    std::size_t max_inflated_bytes = std::size_t{512} << 20;  // all entries read for one document
    std::size_t max_output_bytes = std::size_t{128} << 20;    // the text returned
    std::size_t max_archive_entries = 100'000;
    std::size_t max_nesting = 256;  // RTF groups; structured XML walking beyond this is flattened
    // Markup ("<") in one XML part read as a DOM: each costs a node of about
    // 64 bytes, so this bounds the tree far below what the text would allow.
    // Worksheets and shared strings are streamed and not counted.
    std::size_t max_xml_markup = 4'000'000;
};

// Called when a PDF yields fewer than 20 alphanumerics and an engine is present.
using ScannedPdfFallback = std::function<std::string(ByteView pdf, const OcrEngine& engine, std::string sparse)>;

enum class DocumentFormat;
// The office-document converter's signature (convert_to_markdown).
using DocumentConverter =
    std::function<Result<std::string>(ByteView bytes, DocumentFormat format, const ExtractLimits& limits)>;

struct ExtractOptions {
    ExtractLimits limits;
    // Empty: ocr_scanned_pdf.
    ScannedPdfFallback scanned_pdf_fallback;
    // Empty: convert_to_markdown.
    DocumentConverter converter;
};

std::expected<std::string, ExtractFailure> extract_text(std::string_view file_name, ByteView bytes,
                                                        const OcrEngine* ocr);
std::expected<std::string, ExtractFailure> extract_text(std::string_view file_name, ByteView bytes,
                                                        const OcrEngine* ocr, const ExtractOptions& options);

// The text after the last "." (the whole name when there is none), as given.
std::string_view file_extension(std::string_view file_name);

using nimbrel::decode_utf8_lossy;

// Code points that are Alphabetic or of a numeric general category, counting
// stops once `stop_at` is reached.
std::size_t count_alphanumerics(std::string_view utf8, std::size_t stop_at = SIZE_MAX);

using nimbrel::escape_control_chars;

}  // namespace nimbrel::file_inspector

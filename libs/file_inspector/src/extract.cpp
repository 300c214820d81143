/*
 * Routes a file to a text reader chosen by its lowercased extension. Plain text is decoded as
 * lossy UTF-8. PDFs go through the text extractor, and a near-empty result is retried with OCR.
 * DOCX/DOCM go through the Word scanner, images through the OCR engine, and every other extension
 * through the document converter. Exceptions from OCR and the converter are caught and become
 * ordinary errors. Each failed extraction is logged and returned as an ExtractFailure that carries
 * the file name and the message.
 */
#include "nimbrel/file_inspector/extract.hpp"

#include <fmt/format.h>

#include <array>

#include "nimbrel/base/text.hpp"
#include "nimbrel/file_inspector/converter.hpp"
#include "nimbrel/file_inspector/pdf_text.hpp"
#include "nimbrel/file_inspector/scanned_pdf.hpp"
#include "nimbrel/file_inspector/word_scanner.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::file_inspector {
namespace {

enum class Reader { PlainText, Pdf, Word, Image, Converter };

// A PDF whose extracted text has fewer than 20 letters or digits is treated as scanned and sent to
// OCR when an engine is given.
constexpr std::size_t kScannedPdfThreshold = 20;

// The caller passes the extension already lowercased. An unknown or empty extension maps to
// Converter, where read_other reports it as unrecognized.
Reader reader_for(std::string_view ext) {
    static constexpr std::array<std::string_view, 10> kPlain = {"md",  "txt", "csv",  "log",  "yml",
                                                                "xml", "htm", "json", "yaml", "html"};
    static constexpr std::array<std::string_view, 8> kImage = {"png", "jpg",  "bmp",  "tif",
                                                               "gif", "jpeg", "tiff", "webp"};
    for (auto e : kPlain)
        if (ext == e) return Reader::PlainText;
    for (auto e : kImage)
        if (ext == e) return Reader::Image;
    if (ext == "pdf") return Reader::Pdf;
    if (ext == "docx" || ext == "docm") return Reader::Word;
    return Reader::Converter;
}

Result<std::string> read_pdf(ByteView bytes, const OcrEngine* ocr, const ExtractOptions& options) {
    auto text = extract_pdf_text(bytes, options.limits);
    if (!text) return text;
    // With no OCR engine, or with at least 20 alphanumerics, the extracted text is kept. An
    // extraction error is returned as is.
    if (!ocr || count_alphanumerics(*text, kScannedPdfThreshold) >= kScannedPdfThreshold) return text;
    // Copied before the text is moved into the fallback, so the catch below can still return it.
    std::string sparse = *text;
    try {
        // A fallback set in options replaces the built-in ocr_scanned_pdf.
        if (options.scanned_pdf_fallback) return options.scanned_pdf_fallback(bytes, *ocr, std::move(*text));
        return ocr_scanned_pdf(bytes, *ocr, std::move(*text));
    } catch (const std::exception& e) {
        // The fallback never fails the extraction.
        logging::warn(kLogTarget, "scanned-PDF OCR fallback failed, keeping the text extractor's sparse result: {}",
                      e.what());
        return sparse;
    }
}

// Every exception from the engine, of any type, becomes a plain error result.
Result<std::string> recognize_contained(const OcrEngine& ocr, ByteView bytes) {
    try {
        return ocr.recognize(bytes);
    } catch (...) {
        return fail("OCR pipeline panicked while processing this image (caught, not propagated)");
    }
}

// converter_format maps the extension; with no mapping the error names the extension. A converter
// set in options replaces convert_to_markdown, and its error message gets a "document conversion
// failed" prefix.
Result<std::string> read_other(ByteView bytes, const std::string& ext, const ExtractOptions& options) {
    auto format = converter_format(ext);
    if (!format) return fail(fmt::format("unrecognized file extension '{}'", ext));
    try {
        auto md = options.converter ? options.converter(bytes, *format, options.limits)
                                    : convert_to_markdown(bytes, *format, options.limits);
        if (!md) return fail(fmt::format("document conversion failed: {}", md.error().message()));
        return md;
    } catch (...) {
        return fail("document converter panicked while parsing this file (caught, not propagated)");
    }
}

}  // namespace

std::expected<std::string, ExtractFailure> extract_text(std::string_view file_name, ByteView bytes,
                                                        const OcrEngine* ocr) {
    // Runs the full overload with default options.
    return extract_text(file_name, bytes, ocr, ExtractOptions{});
}

std::expected<std::string, ExtractFailure> extract_text(std::string_view file_name, ByteView bytes,
                                                        const OcrEngine* ocr, const ExtractOptions& options) {
    // Lowercased, so "REPORT.PDF" goes to the PDF reader.
    const std::string ext = ascii_lower(file_extension(file_name));
    Result<std::string> result;
    switch (reader_for(ext)) {
        case Reader::PlainText:
            // This path never fails: invalid UTF-8 is decoded lossily rather than rejected.
            return decode_utf8_lossy(char_view(bytes));
        case Reader::Pdf:
            result = read_pdf(bytes, ocr, options);
            break;
        case Reader::Word:
            result = extract_word_text(bytes, options.limits);
            break;
        case Reader::Image:
            result = ocr ? recognize_contained(*ocr, bytes) : fail("image OCR not available (not initialized)");
            break;
        case Reader::Converter:
            result = read_other(bytes, ext, options);
            break;
    }
    if (result) return std::move(*result);
    std::string message = result.error().message();
    // The log line escapes control characters in both name and message; the returned failure keeps
    // them unescaped.
    logging::warn(kLogTarget, "could not extract text from {}: {}", escape_control_chars(file_name),
                  escape_control_chars(message));
    return std::unexpected(ExtractFailure{std::string(file_name), std::move(message)});
}

}  // namespace nimbrel::file_inspector

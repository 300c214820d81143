/*
 * Converts a scanned PDF to text by OCR, page by page, and falls back to the text extractor's
 * sparse result whenever OCR yields nothing usable. `ocr_scanned_pdf` binds Pdfium and opens the
 * document over the caller's bytes. It then renders pages in order, at most `kPageLimit` of them.
 * Each bitmap goes through `encode_png` and then `OcrEngine::recognize`. Non-empty page texts are
 * joined with newlines. Failures to bind or open, and a result that is only whitespace, all return
 * `sparse` unchanged; a failure on one page only logs a warning and skips that page.
 */
#include "nimbrel/file_inspector/scanned_pdf.hpp"

#include <png.h>

#include <cstring>

#include "nimbrel/base/text.hpp"
#include "nimbrel/file_inspector/extract.hpp"
#include "nimbrel/file_inspector/pdfium.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::file_inspector {
namespace {

constexpr int kPageLimit = 20;

// Uses libpng's simplified API in two passes. The first call, with a null buffer, only reports the
// size needed. The second writes into a buffer of that size and may shrink `size`, hence the
// resize. A row stride of 0 lets libpng compute the stride from the width.
std::optional<std::vector<std::uint8_t>> encode_png(const RenderedPage& page) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(page.width);
    png.height = static_cast<png_uint_32>(page.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, page.rgb.data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, page.rgb.data(), 0, nullptr)) return std::nullopt;
    out.resize(size);
    return out;
}

}  // namespace

std::string ocr_scanned_pdf(ByteView pdf, const OcrEngine& engine, std::string sparse) {
    auto fallback_failed = [&](const std::string& why) {
        logging::warn(kLogTarget, "scanned-PDF OCR fallback failed, keeping the text extractor's sparse result: {}",
                      escape_control_chars(why));
        return std::move(sparse);
    };
    auto pdfium = Pdfium::bind();
    if (!pdfium) return fallback_failed(pdfium.error().message());
    // The document reads `pdf` in place; it is closed before this returns.
    auto doc = (*pdfium)->open(pdf);
    if (!doc) return fallback_failed("failed to open PDF for rasterization: " + doc.error().message());

    std::string combined;
    const int count = (*doc)->page_count();
    for (int i = 0; i < count; ++i) {
        // Reaching the limit always stops the loop, but the warning appears only when `has_page`
        // reports a page at that index.
        if (i == kPageLimit) {
            if ((*doc)->has_page(i))
                logging::warn(kLogTarget, "scanned PDF has more than {} pages -- only OCRing the first {}", kPageLimit,
                              kPageLimit);
            break;
        }
        auto rendered = (*doc)->render_page(i);
        // An outer failure stops all further pages, while an inner `PageFailure` only skips the
        // current page after logging which stage failed.
        if (!rendered) break;
        if (!*rendered) {
            const PageFailure& f = rendered->error();
            if (f.stage == PageFailure::Stage::Render)
                logging::warn(kLogTarget, "failed to render PDF page {} to a bitmap: {}", i, f.message);
            else
                logging::warn(kLogTarget, "failed to convert rasterized PDF page {} to an image: {}", i, f.message);
            continue;
        }
        auto png = encode_png(**rendered);
        // Frees the RGB bitmap once the PNG exists, so at most one page's pixels stay alive during
        // OCR.
        rendered->value().rgb = {};
        if (!png) {
            logging::warn(kLogTarget, "failed to encode rasterized PDF page {} as PNG", i);
            continue;
        }
        Result<std::string> text;
        // Any exception from the engine becomes a failure for this page only, so the remaining
        // pages are still tried.
        try {
            text = engine.recognize(ByteView(png->data(), png->size()));
        } catch (...) {
            text = fail("OCR pipeline panicked while processing this image (caught, not propagated)");
        }
        if (!text) {
            logging::warn(kLogTarget, "OCR failed on rasterized PDF page {}: {}", i,
                          escape_control_chars(text.error().message()));
            continue;
        }
        // Empty page texts add no separator, so `combined` never holds blank lines from such
        // pages.
        if (text->empty()) continue;
        if (!combined.empty()) combined += '\n';
        combined += *text;
    }
    doc->reset();
    // Text that is empty or only whitespace after trimming counts as no OCR result.
    if (!trim_unicode(combined).empty()) return combined;
    return sparse;
}

}  // namespace nimbrel::file_inspector

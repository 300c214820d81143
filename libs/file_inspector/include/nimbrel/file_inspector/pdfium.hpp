#pragma once
// The PDF rendering binding: PDFium loaded at run time, found by the search
// order PDFIUM_DYLIB_PATH, the executable's directory, the system search.
// Every call into the library runs under one process-wide lock, since
// PDFium is not thread-safe.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/ocr_engine.hpp"

namespace nimbrel::file_inspector {

inline constexpr const char* kPdfiumFile = "libpdfium.so";
inline constexpr const char* kPdfiumPathVariable = "PDFIUM_DYLIB_PATH";

// The entry points used; opaque handles are void*.
struct PdfiumApi;

// One page rendered to 8-bit RGB.
struct RenderedPage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// Why a loaded page gave no picture: rendering it, or reading the bitmap.
struct PageFailure {
    enum class Stage { Render, Convert } stage;
    std::string message;
};

// The render size of a page of `width` x `height` points: 2000 pixels wide,
// or 2000 high when that would be taller, proportions kept. None when the
// size is zero, negative or not finite.
std::optional<std::pair<int, int>> pdf_render_size(float width, float height);

// An open document. The bytes it was opened from must outlive it.
class PdfDocument {
public:
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    int page_count() const;
    // Renders one page. None: the page cannot be loaded (the walk ends there).
    // A failure: it loaded but could not be rendered or read.
    std::optional<std::expected<RenderedPage, PageFailure>> render_page(int index) const;
    // Whether the page exists and loads (used for the page limit).
    bool has_page(int index) const;

private:
    friend class Pdfium;
    PdfDocument(const PdfiumApi* api, void* doc) : api_(api), doc_(doc) {}
    const PdfiumApi* api_;
    void* doc_;
};

class Pdfium {
public:
    // Loads a library file and resolves every entry point the binding needs;
    // a library without one of them is no usable PDFium.
    using Loader = std::function<Result<std::shared_ptr<const PdfiumApi>>(const std::string& path)>;
    static Result<std::shared_ptr<const PdfiumApi>> load_library(const std::string& path);

    // The process's binding, made by the first successful search; until then
    // each call searches again.
    static Result<Pdfium*> bind();

    // A binding of one's own, for tests of the search order and the retry.
    explicit Pdfium(Loader loader) : loader_(std::move(loader)) {}
    Result<const PdfiumApi*> bind_with(const char* variable_value, const std::optional<std::filesystem::path>& exe_dir);

    // Opens a document from memory, without a password.
    Result<std::unique_ptr<PdfDocument>> open(ByteView bytes) const;

private:
    Loader loader_;
    std::mutex mutex_;
    std::shared_ptr<const PdfiumApi> api_;
};

}  // namespace nimbrel::file_inspector

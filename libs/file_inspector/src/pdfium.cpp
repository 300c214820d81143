/*
 * Loads a PDFium shared library at run time, resolves the C entry points it needs into a PdfiumApi
 * table, and renders PDF pages to packed RGB pixels. Pdfium binds once, caches that table under
 * its own mutex and opens documents from memory. Each PdfDocument borrows the table and calls
 * through it. Every call into the library, including closing pages, destroying bitmaps and closing
 * documents, holds one process-wide lock.
 */
#include "nimbrel/file_inspector/pdfium.hpp"

#include <fmt/format.h>

#include <cmath>

#include "nimbrel/platform/dynamic_library.hpp"

namespace nimbrel::file_inspector {

// The part of PDFium's C interface used here, resolved by name.
struct PdfiumApi {
    // Keeps the library loaded for as long as the table lives; every function pointer below points
    // into it.
    platform::DynamicLibrary library;
    void (*init_library)() = nullptr;
    void* (*load_mem_document)(const void* data, int size, const char* password) = nullptr;
    unsigned long (*get_last_error)() = nullptr;
    int (*get_page_count)(void* doc) = nullptr;
    void* (*load_page)(void* doc, int index) = nullptr;
    float (*get_page_width)(void* page) = nullptr;
    float (*get_page_height)(void* page) = nullptr;
    void* (*bitmap_create)(int width, int height, int alpha) = nullptr;
    void (*bitmap_fill_rect)(void* bitmap, int left, int top, int width, int height, unsigned long color) = nullptr;
    void (*render_page_bitmap)(void* bitmap, void* page, int x, int y, int w, int h, int rotate, int flags) = nullptr;
    void* (*bitmap_get_buffer)(void* bitmap) = nullptr;
    int (*bitmap_get_stride)(void* bitmap) = nullptr;
    void (*bitmap_destroy)(void* bitmap) = nullptr;
    void (*close_page)(void* page) = nullptr;
    void (*close_document)(void* doc) = nullptr;
};

namespace {

constexpr int kRenderAnnotations = 0x01;  // FPDF_ANNOT
constexpr unsigned long kWhite = 0xFFFFFFFF;
// Largest bitmap side in pixels; pdf_render_size fits every page within it.
constexpr int kRenderLimit = 2000;

// PDFium is not thread-safe: every call into it holds this lock.
std::mutex& call_lock() {
    static std::mutex m;
    return m;
}

std::string describe_error(unsigned long code) {
    switch (code) {
        case 1:
            return "unknown error";
        case 2:
            return "file not found or could not be opened";
        case 3:
            return "file not in PDF format or corrupted";
        case 4:
            return "password required or incorrect password";
        case 5:
            return "unsupported security scheme";
        case 6:
            return "page not found or content error";
        default:
            return fmt::format("PDFium error {}", code);
    }
}

}  // namespace

// Scales so the width fills the limit, then shrinks to fit the height if that overflows. For a 612
// x 792 point page, 2000/612 would make the height about 2588, so the scale becomes 2000/792 and
// the result is 1545 x 2000. Non-finite, zero or negative sizes, and sizes that round below one
// pixel, give nullopt.
std::optional<std::pair<int, int>> pdf_render_size(float width, float height) {
    if (!std::isfinite(width) || !std::isfinite(height) || width <= 0 || height <= 0) return std::nullopt;
    float s = static_cast<float>(kRenderLimit) / width;
    if (height * s > static_cast<float>(kRenderLimit)) s = static_cast<float>(kRenderLimit) / height;
    const float w = std::round(width * s), h = std::round(height * s);
    if (!(w >= 1 && h >= 1 && w <= kRenderLimit && h <= kRenderLimit)) return std::nullopt;
    return std::pair{static_cast<int>(w), static_cast<int>(h)};
}

Result<std::shared_ptr<const PdfiumApi>> Pdfium::load_library(const std::string& path) {
    auto lib = platform::DynamicLibrary::open(path);
    if (!lib) return fail(lib.error());
    auto api = std::make_shared<PdfiumApi>(PdfiumApi{std::move(*lib)});
    std::string missing;
    // Every entry point is required. Resolution carries on past a failure so every pointer is
    // assigned, but only the first missing name is kept for the message.
    auto resolve = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(api->library.symbol(name));
        if (!fn && missing.empty()) missing = name;
    };
    resolve(api->init_library, "FPDF_InitLibrary");
    resolve(api->load_mem_document, "FPDF_LoadMemDocument");
    resolve(api->get_last_error, "FPDF_GetLastError");
    resolve(api->get_page_count, "FPDF_GetPageCount");
    resolve(api->load_page, "FPDF_LoadPage");
    resolve(api->get_page_width, "FPDF_GetPageWidthF");
    resolve(api->get_page_height, "FPDF_GetPageHeightF");
    resolve(api->bitmap_create, "FPDFBitmap_Create");
    resolve(api->bitmap_fill_rect, "FPDFBitmap_FillRect");
    resolve(api->render_page_bitmap, "FPDF_RenderPageBitmap");
    resolve(api->bitmap_get_buffer, "FPDFBitmap_GetBuffer");
    resolve(api->bitmap_get_stride, "FPDFBitmap_GetStride");
    resolve(api->bitmap_destroy, "FPDFBitmap_Destroy");
    resolve(api->close_page, "FPDF_ClosePage");
    resolve(api->close_document, "FPDF_CloseDocument");
    if (!missing.empty()) return fail(fmt::format("{} has no entry point {}", path, missing));
    return std::shared_ptr<const PdfiumApi>(std::move(api));
}

// Tries the explicit path built from the variable and exe_dir first, then the bare file name. A
// candidate that fails to load is skipped and its error is dropped. Once a table is bound, later
// calls return it without loading again, so init_library runs once per Pdfium.
Result<const PdfiumApi*> Pdfium::bind_with(const char* variable_value,
                                           const std::optional<std::filesystem::path>& exe_dir) {
    std::lock_guard lock(mutex_);
    if (api_) return api_.get();
    std::vector<std::string> candidates;
    if (auto first = platform::explicit_library_path(variable_value, exe_dir, kPdfiumFile))
        candidates.push_back(*first);
    candidates.push_back(kPdfiumFile);
    for (const std::string& path : candidates) {
        auto api = loader_(path);
        if (!api) continue;
        {
            std::lock_guard calls(call_lock());
            // Initialisation is a call into the library, so it also takes the shared call lock.
            if ((*api)->init_library) (*api)->init_library();
        }
        api_ = std::move(*api);
        return api_.get();
    }
    return fail("no Pdfium library available (set PDFIUM_DYLIB_PATH or install one system-wide)");
}

// The process-wide instance loads through load_library and reads the path variable on each call
// until binding succeeds.
Result<Pdfium*> Pdfium::bind() {
    // Kept for the process's life: the library is never unloaded.
    static Pdfium* process = new Pdfium(&Pdfium::load_library);
    auto api = process->bind_with(std::getenv(kPdfiumPathVariable), platform::executable_directory());
    if (!api) return fail(api.error());
    return process;
}

// Fails when bind has not succeeded. The size cap exists because the library takes an int length.
// The returned document keeps a raw pointer to this object's table, so it must not outlive this
// Pdfium.
Result<std::unique_ptr<PdfDocument>> Pdfium::open(ByteView bytes) const {
    const PdfiumApi* api = api_.get();
    if (!api) return fail("PDFium is not bound");
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("document too large");
    std::lock_guard calls(call_lock());
    void* doc = api->load_mem_document(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    if (!doc) return fail(describe_error(api->get_last_error()));
    return std::unique_ptr<PdfDocument>(new PdfDocument(api, doc));
}

PdfDocument::~PdfDocument() {
    std::lock_guard calls(call_lock());
    api_->close_document(doc_);
}

int PdfDocument::page_count() const {
    std::lock_guard calls(call_lock());
    return api_->get_page_count(doc_);
}

// Loads the page and closes it at once, so a page that cannot be loaded reads as absent.
bool PdfDocument::has_page(int index) const {
    std::lock_guard calls(call_lock());
    void* page = api_->load_page(doc_, index);
    if (!page) return false;
    api_->close_page(page);
    return true;
}

// Gives nullopt when the page cannot be loaded, a Render failure when its size or bitmap is
// unusable, and a Convert failure when its pixels cannot be read. The guards are declared after
// the lock, so they are destroyed first: the bitmap is destroyed and then the page is closed, both
// while the lock is held.
std::optional<std::expected<RenderedPage, PageFailure>> PdfDocument::render_page(int index) const {
    std::lock_guard calls(call_lock());
    void* page = api_->load_page(doc_, index);
    if (!page) return std::nullopt;
    using Out = std::expected<RenderedPage, PageFailure>;
    auto render_failure = [](std::string m) {
        return Out(std::unexpected(PageFailure{PageFailure::Stage::Render, std::move(m)}));
    };
    struct ClosePage {
        const PdfiumApi* api;
        void* page;
        ~ClosePage() { api->close_page(page); }
    } close_page{api_, page};
    const float w = api_->get_page_width(page), h = api_->get_page_height(page);
    auto size = pdf_render_size(w, h);
    if (!size) return render_failure(fmt::format("unusable page size {} x {} points", w, h));
    auto [pw, ph] = *size;
    void* bitmap = api_->bitmap_create(pw, ph, 0);
    if (!bitmap) return render_failure(fmt::format("cannot create a {} x {} bitmap", pw, ph));
    struct DestroyBitmap {
        const PdfiumApi* api;
        void* bitmap;
        ~DestroyBitmap() { api->bitmap_destroy(bitmap); }
    } destroy{api_, bitmap};
    // The bitmap is filled white first, so areas the page does not paint come out white.
    api_->bitmap_fill_rect(bitmap, 0, 0, pw, ph, kWhite);
    api_->render_page_bitmap(bitmap, page, 0, 0, pw, ph, 0, kRenderAnnotations);
    const auto* buffer = static_cast<const std::uint8_t*>(api_->bitmap_get_buffer(bitmap));
    const int stride = api_->bitmap_get_stride(bitmap);
    // Each row is read as pw four-byte pixels, so a stride shorter than that would run past the
    // row.
    if (!buffer || stride < pw * 4)
        return Out(
            std::unexpected(PageFailure{PageFailure::Stage::Convert, "the rendered bitmap has no readable pixels"}));
    // Rows are repacked to three bytes per pixel with no padding. Blue and red are swapped from
    // the bitmap's BGRx order and the fourth byte is dropped.
    RenderedPage out{pw, ph, std::vector<std::uint8_t>(static_cast<std::size_t>(pw) * ph * 3)};
    for (int y = 0; y < ph; ++y) {
        const std::uint8_t* src = buffer + static_cast<std::size_t>(y) * stride;
        std::uint8_t* dst = out.rgb.data() + static_cast<std::size_t>(y) * pw * 3;
        for (int x = 0; x < pw; ++x, src += 4, dst += 3) dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];  // BGRx
    }
    return Out(std::move(out));
}

}  // namespace nimbrel::file_inspector

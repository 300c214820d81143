// Scanned-PDF page recognition over the real PDFium that scripts/setup.sh
// installs, with a recording stand-in for the OCR engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "fixtures.hpp"
#include "nimbrel/file_inspector/pdfium.hpp"
#include "nimbrel/file_inspector/scanned_pdf.hpp"
#include "nimbrel/logging/logging.hpp"

namespace fs = std::filesystem;
namespace fi = nimbrel::file_inspector;
namespace logging = nimbrel::logging;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Build-time directory holding the PDFium library file that the binding defaults to and that the
// retry test loads for real.
const fs::path kRuntime = NIMBREL_RUNTIME_DIR;

// The process's binding finds the installed copy through the variable.
const bool kPdfiumPath = [] {
    ::setenv(fi::kPdfiumPathVariable, (kRuntime / fi::kPdfiumFile).c_str(), 0);
    return true;
}();

// Reads a big-endian 32-bit value; in a PNG the IHDR width sits at byte 16 and the height at byte
// 20, after the 8-byte signature and the chunk's length and type.
std::uint32_t be32(const std::uint8_t* p) { return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// Answers page by page from a script and records the PNG size of each page.
class ScriptedOcr : public fi::OcrEngine {
public:
    explicit ScriptedOcr(std::vector<nimbrel::Result<std::string>> answers) : answers_(std::move(answers)) {}
    // Under the lock, rejects input shorter than 24 bytes or without the PNG signature, records
    // the IHDR width and height, and answers the ith accepted call with the ith scripted result,
    // or "page" once the script runs out. The index counts calls, not page numbers, so a page that
    // fails to render shifts the answers for the pages after it.
    nimbrel::Result<std::string> recognize(fi::ByteView png) const override {
        std::lock_guard lock(mutex_);
        if (png.size() < 24 || std::memcmp(png.data(), "\x89PNG", 4) != 0) return nimbrel::fail("not a PNG");
        sizes.emplace_back(be32(png.data() + 16), be32(png.data() + 20));
        const std::size_t i = sizes.size() - 1;
        return i < answers_.size() ? answers_[i] : nimbrel::Result<std::string>("page");
    }
    // One (width, height) pair per accepted call, in call order; mutable because recognize is
    // const, and read by tests only after ocr_scanned_pdf returns.
    mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;

private:
    std::vector<nimbrel::Result<std::string>> answers_;
    // Guards sizes and the call index derived from it.
    mutable std::mutex mutex_;
};

class ScannedPdfTest : public ::testing::Test {
protected:
    // Routes every log line at Trace and above into the capture sink; TearDown restores the
    // default configuration so later tests do not log into a sink that is gone.
    void SetUp() override {
        sink_ = std::make_shared<logging::CaptureSink>();
        logging::set_for_tests({logging::Filter::at(logging::Level::Trace), false, nimbrel::system_clock(), sink_});
    }
    void TearDown() override { logging::set_for_tests({}); }
    // Keeps only WARN lines from nimbrel_file_inspector; 30 is the length of the " WARN
    // nimbrel_file_inspector: " marker, so substr leaves just the message.
    std::vector<std::string> warnings() const {
        std::vector<std::string> w;
        for (auto& l : sink_->lines())
            if (auto at = l.find(" WARN nimbrel_file_inspector: "); at != std::string::npos)
                w.push_back(l.substr(at + 30));
        return w;
    }
    std::shared_ptr<logging::CaptureSink> sink_;
};

// A PDF with n pages, each holding the text "x", which render as US Letter pages per the test
// below.
std::string pages(std::size_t n) { return fixtures::make_pdf(std::vector<std::string>(n, "x")); }

}  // namespace

// The longer side becomes 2000 pixels and the other scales and rounds: 595 x 842 gives 2000 * 595
// / 842 = 1413.3, so 1413, and 792 x 612 gives 1545.45, so 1545. Zero, negative, NaN or infinite
// sides give no size, as does 1e9 x 1, where 2000 / 1e9 rounds to zero.
TEST(PdfRenderSize, TwoThousandPixelsOnTheLongerSide) {
    struct Case {
        float w, h;
        std::optional<std::pair<int, int>> want;
    };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {595, 842, std::pair{1413, 2000}},
        {792, 612, std::pair{2000, 1545}},
        {1000, 500, std::pair{2000, 1000}},
        {100, 1000, std::pair{200, 2000}},
        {2000, 2000, std::pair{2000, 2000}},
        {0, 100, std::nullopt},
        {100, -1, std::nullopt},
        {nan, 100, std::nullopt},
        {100, inf, std::nullopt},
        {1e9f, 1, std::nullopt},  // rounds to a height of zero pixels
    };
    for (const auto& c : cases) EXPECT_EQ(fi::pdf_render_size(c.w, c.h), c.want) << c.w << " x " << c.h;
}

TEST_F(ScannedPdfTest, PagesInOrderEmptyOnesAddNothing) {
    ScriptedOcr ocr({std::string("A"), std::string(""), std::string("C")});
    // Pages are joined with newlines and an empty page adds no empty line, so "A", "", "C" give
    // "A\nC".
    EXPECT_EQ(fi::ocr_scanned_pdf(fi::byte_view(pages(3)), ocr, "sparse"), "A\nC");
    // Letter pages, 612 x 792 points, render 1545 x 2000.
    EXPECT_THAT(ocr.sizes, ElementsAre(std::pair{1545u, 2000u}, std::pair{1545u, 2000u}, std::pair{1545u, 2000u}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ScannedPdfTest, PageLimitWarnsOnceAtTheTwentyFirstPage) {
    ScriptedOcr twenty_one({});
    // With an empty script each page answers "page", so 20 pages joined by newlines give 20 * 5 -
    // 1 = 99 characters, and the 21st page never reaches the engine.
    EXPECT_EQ(fi::ocr_scanned_pdf(fi::byte_view(pages(21)), twenty_one, "sparse").size(), 20 * 5 - 1);
    EXPECT_EQ(twenty_one.sizes.size(), 20u);
    EXPECT_THAT(warnings(), ElementsAre("scanned PDF has more than 20 pages -- only OCRing the first 20"));
    // Clearing the sink keeps the first run's warning out of the check that exactly 20 pages warn
    // about nothing.
    sink_->clear();
    ScriptedOcr twenty({});
    fi::ocr_scanned_pdf(fi::byte_view(pages(20)), twenty, "sparse");
    EXPECT_EQ(twenty.sizes.size(), 20u);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ScannedPdfTest, BlankOrFailedPagesKeepTheSparseText) {
    // Whitespace-only answers count as no text; when no page yields text the sparse argument comes
    // back unchanged and nothing is logged.
    ScriptedOcr blank({std::string(" \n "), std::string("\t")});
    EXPECT_EQ(fi::ocr_scanned_pdf(fi::byte_view(pages(2)), blank, "sparse"), "sparse");
    EXPECT_TRUE(warnings().empty());

    // A failed page is skipped with a warning that carries its zero-based index and the engine's
    // message, while the other pages still count.
    ScriptedOcr failing({nimbrel::fail("engine broke"), std::string("B")});
    EXPECT_EQ(fi::ocr_scanned_pdf(fi::byte_view(pages(2)), failing, "sparse"), "B");
    EXPECT_THAT(warnings(), ElementsAre("OCR failed on rasterized PDF page 0: engine broke"));
}

TEST_F(ScannedPdfTest, UnusablePageSizesAreWarningsPerPage) {
    // Pages far wider than high render less than one pixel high: one warning
    // each, no fallback warning. (PDFium repairs the shifted cross-reference.)
    std::string pdf = pages(2);
    // The 23-character string is replaced until none is left; the new text is longer, so the byte
    // offsets in the cross-reference table no longer match. A 14400 x 0.1 page scales to 2000 x
    // 0.014, which rounds to zero pixels high.
    for (std::size_t at; (at = pdf.find("/MediaBox [0 0 612 792]")) != std::string::npos;)
        pdf.replace(at, 23, "/MediaBox [0 0 14400 0.1]");
    ScriptedOcr ocr({});
    EXPECT_EQ(fi::ocr_scanned_pdf(fi::byte_view(pdf), ocr, "sparse"), "sparse");
    EXPECT_TRUE(ocr.sizes.empty());
    auto w = warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_THAT(w[0], HasSubstr("failed to render PDF page 0 to a bitmap: "));
    EXPECT_THAT(w[1], HasSubstr("failed to render PDF page 1 to a bitmap: "));
}

TEST_F(ScannedPdfTest, DocumentPdfiumRefuses) {
    ScriptedOcr ocr({});
    // When the document cannot be opened at all a single fallback warning wraps PDFium's error and
    // the sparse text is returned.
    EXPECT_EQ(fi::ocr_scanned_pdf(fi::byte_view("%PDF-1.4 nothing else"), ocr, "sparse"), "sparse");
    EXPECT_THAT(warnings(), ElementsAre("scanned-PDF OCR fallback failed, keeping the text extractor's sparse result: "
                                        "failed to open PDF for rasterization: file not in PDF format or corrupted"));
}

// Four threads each run a full pass with their own engine over the same PDF bytes, writing to
// separate slots; the jthreads join when the inner block ends, before any result is checked.
TEST_F(ScannedPdfTest, ConcurrentDocumentsShareTheBinding) {
    const std::string pdf = pages(3);
    std::vector<std::string> got(4);
    {
        std::vector<std::jthread> threads;
        threads.reserve(got.size());
        for (auto& g : got)
            threads.emplace_back([&] {
                ScriptedOcr ocr({std::string("1"), std::string("2"), std::string("3")});
                g = fi::ocr_scanned_pdf(fi::byte_view(pdf), ocr, "sparse");
            });
    }
    for (const auto& g : got) EXPECT_EQ(g, "1\n2\n3");
}

// Candidates come in order: the variable's value if set, else the library file in the given
// directory when it exists there, then the bare name for the system search. The value "\xff" is
// passed over as if unset.
TEST(PdfiumBinding, SearchOrderAndRetry) {
    struct Case {
        const char* variable;
        bool beside_exe;
        std::vector<std::string> tried;
    };
    // The process id keeps concurrent runs from sharing a directory.
    const fs::path dir = fs::temp_directory_path() / ("nimbrel-pdfium-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // An empty file is enough because the stub loader below never opens it.
    std::ofstream(dir / fi::kPdfiumFile) << "";
    const fs::path absent = dir / "absent";
    const Case cases[] = {
        // A set variable is the only explicit candidate: the copy beside the executable is not tried.
        {"/missing/libpdfium.so", true, {"/missing/libpdfium.so", "libpdfium.so"}},
        {nullptr, true, {(dir / fi::kPdfiumFile).string(), "libpdfium.so"}},
        {"\xff", true, {(dir / fi::kPdfiumFile).string(), "libpdfium.so"}},
        {nullptr, false, {"libpdfium.so"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> tried;
        // The stub records each path and fails, so every candidate is tried and the call ends with
        // the fixed summary message.
        fi::Pdfium binding([&](const std::string& path) -> nimbrel::Result<std::shared_ptr<const fi::PdfiumApi>> {
            tried.push_back(path);
            return nimbrel::fail("no");
        });
        auto r = binding.bind_with(c.variable, c.beside_exe ? dir : absent);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "no Pdfium library available (set PDFIUM_DYLIB_PATH or install one system-wide)");
        EXPECT_EQ(tried, c.tried);
    }

    // A failed bind leaves nothing behind: the next call searches again, and
    // once bound the binding is kept without searching.
    int calls = 0;
    const std::string real = (kRuntime / fi::kPdfiumFile).string();
    // The loader fails its first two calls and loads the real library after that. The first
    // bind_with tries the real path and the bare name, two calls; the second succeeds on its first
    // candidate; the third returns the kept binding without loading, so the count stays at 3.
    fi::Pdfium binding([&](const std::string& path) {
        ++calls;
        return calls <= 2 ? nimbrel::Result<std::shared_ptr<const fi::PdfiumApi>>(nimbrel::fail("not yet"))
                          : fi::Pdfium::load_library(path);
    });
    EXPECT_FALSE(binding.bind_with(real.c_str(), std::nullopt));
    EXPECT_EQ(calls, 2);
    auto bound = binding.bind_with(real.c_str(), std::nullopt);
    ASSERT_TRUE(bound) << bound.error().message();
    EXPECT_EQ(calls, 3);
    // The comparison is between shared pointers, so the kept binding is the same object that was
    // bound.
    EXPECT_EQ(binding.bind_with(nullptr, std::nullopt).value(), *bound);
    EXPECT_EQ(calls, 3);
    fs::remove_all(dir);
}

TEST(PdfiumBinding, LibraryWithoutTheEntryPointsIsNotPdfium) {
    // A library that loads but lacks FPDF_InitLibrary is refused by name; a path that does not
    // exist passes on the system loader's error text.
    auto r = fi::Pdfium::load_library("libz.so.1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "libz.so.1 has no entry point FPDF_InitLibrary");
    auto missing = fi::Pdfium::load_library("/nonexistent/libpdfium.so");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory"));
}

// On-device OCR speed, memory and accuracy on pictures of known text.
//   nimbrel_ocr_bench --write-samples=DIR   pictures (PNG), their true text, a
//       scanned PDF and its pages as rendered for recognition (PNG)
//   nimbrel_ocr_bench --measure=DIR         our engine over those files: ms per
//       image, ms per rendered page, peak memory, character error rate
// bench/ocr_compare.sh runs both and tesseract on the same files.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nimbrel/file_inspector/pdfium.hpp"
#include "nimbrel/file_inspector/scanned_pdf.hpp"
#include "nimbrel/ocr/ocr_pipeline.hpp"
#include "text_picture.hpp"

namespace fs = std::filesystem;
namespace fi = nimbrel::file_inspector;
namespace ocr = nimbrel::ocr;

namespace {

const std::vector<std::vector<std::string>> kTexts = {
    {"Deployment checklist for the release", "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE",
     "region eu-west-1 bucket reports-2024"},
    {"From: jane.doe@example.com", "To: finance-team@example.org", "Subject: invoice 4471 is overdue"},
    {"Customer record", "Name: Jonathan Smith", "Phone: +1 415 555 0132", "Card: 4111 1111 1111 1111"},
    {"The quarterly review meeting moved to Thursday at 10:30.", "Please bring the updated budget figures",
     "and the hiring plan for the second half."},
    {"ssh deploy@10.20.30.40 -p 2222", "token ghp_16C7e42F292c6912E7710c838347Ae178B4a", "password: Tr0ub4dor&3"},
    {"Server inventory", "db-primary   10.0.0.12   running", "db-replica   10.0.0.13   stopped",
     "cache        10.0.0.20   running"},
};

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const fs::path& p, const void* data, std::size_t n) {
    std::ofstream(p, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

// An A4 page at 150 dpi with the lines near its top, as a scanner returns it.
ocr::RgbImage page_of(const std::vector<std::string>& lines) {
    ocr::RgbImage page = ocr::RgbImage::blank(1240, 1754);
    auto text = ocr::testing::draw_text(lines, 30, 0);
    for (int y = 0; y < std::min(text->height, page.height - 150); ++y)
        for (int x = 0; x < std::min(text->width, page.width - 120); ++x)
            std::copy_n(text->at(x, y), 3, page.at(x + 120, y + 150));
    return page;
}

int write_samples(const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<ocr::RgbImage> pages;
    std::string scan_truth;
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        auto img = ocr::testing::draw_text(kTexts[i], 28);
        auto png = ocr::encode_png(*img);
        write(dir / fmt::format("image{}.png", i), png->data(), png->size());
        std::ofstream(dir / fmt::format("image{}.txt", i)) << joined(kTexts[i]);
        if (i < 4) {
            pages.push_back(page_of(kTexts[i]));
            scan_truth += joined(kTexts[i]);
        }
    }
    auto pdf = ocr::testing::image_only_pdf(pages);
    write(dir / "scan.pdf", pdf->data(), pdf->size());
    std::ofstream(dir / "scan.txt") << scan_truth;
    // The pages exactly as the scanned-PDF fallback hands them to the engine.
    auto pdfium = fi::Pdfium::bind();
    if (!pdfium) return fmt::print(stderr, "{}\n", pdfium.error().message()), 1;
    auto doc = (*pdfium)->open(fi::byte_view(*pdf));
    for (int i = 0; i < (*doc)->page_count(); ++i) {
        auto page = (*doc)->render_page(i);
        ocr::RgbImage img{page->value().width, page->value().height, page->value().rgb};
        auto png = ocr::encode_png(img);
        write(dir / fmt::format("page{}.png", i), png->data(), png->size());
        std::ofstream(dir / fmt::format("page{}.txt", i)) << joined(kTexts[static_cast<std::size_t>(i)]);
    }
    return 0;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

int measure(const fs::path& dir) {
    auto start = std::chrono::steady_clock::now();
    auto engine = ocr::OcrPipeline::create();
    if (!engine) return fmt::print(stderr, "{}\n", engine.error().message()), 1;
    fmt::print("engine start-up (models loaded): {:.0f} ms\n", ms_since(start));
    {
        // The service's form: create returns before the sessions are made,
        // and the first recognition waits for them (the runtime is loaded now).
        auto options = ocr::OcrOptions::from_environment();
        options.prepare_in_background = true;
        const std::string first = read(dir / "image0.png");
        start = std::chrono::steady_clock::now();
        auto early = ocr::OcrPipeline::create(options);
        if (!early) return fmt::print(stderr, "{}\n", early.error().message()), 1;
        const double returned = ms_since(start);
        (void)(*early)->recognize(fi::byte_view(first));
        fmt::print("engine start-up, sessions in the background: {:.0f} ms to return, {:.0f} ms to the first text\n",
                   returned, ms_since(start));
    }
    auto run = [&](const char* prefix, const char* label) {
        double ms = 0, cer = 0;
        int n = 0;
        for (int i = 0; fs::exists(dir / fmt::format("{}{}.png", prefix, i)); ++i, ++n) {
            const std::string bytes = read(dir / fmt::format("{}{}.png", prefix, i));
            const std::string truth = read(dir / fmt::format("{}{}.txt", prefix, i));
            (void)(*engine)->recognize(fi::byte_view(bytes));  // warm-up: only the timed rounds count
            auto t = std::chrono::steady_clock::now();
            constexpr int kRounds = 3;
            nimbrel::Result<std::string> text;
            for (int r = 0; r < kRounds; ++r) text = (*engine)->recognize(fi::byte_view(bytes));
            ms += ms_since(t) / kRounds;
            const double e = ocr::testing::char_error_rate(truth, text ? *text : "");
            if (e > 0)
                fmt::print(stderr, "{}{}: expected\n{}got\n{}\n", prefix, i, truth,
                           text ? *text : text.error().message());
            cer += e;
        }
        fmt::print("{:<28} {:>3} files  {:8.1f} ms per {}  CER {:.2f} %\n", fmt::format("nimbrel OCR ({}s)", label), n,
                   n ? ms / n : 0.0, label, n ? 100 * cer / n : 0.0);
    };
    run("image", "image");
    run("page", "page");
    // The whole scanned-PDF path: render, encode, recognise.
    const std::string pdf = read(dir / "scan.pdf");
    auto t = std::chrono::steady_clock::now();
    std::string text = fi::ocr_scanned_pdf(fi::byte_view(pdf), **engine, "");
    const double ms = ms_since(t);
    fmt::print("{:<28} {:>3} pages  {:8.1f} ms per page  CER {:.2f} %\n", "nimbrel scanned PDF", 4, ms / 4,
               100 * ocr::testing::char_error_rate(read(dir / "scan.txt"), text));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("nimbrel peak memory: {} MiB (intra-op threads {})\n", usage.ru_maxrss / 1024,
               ocr::OcrOptions::from_environment().intra_op_threads);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with("--write-samples=")) return write_samples(std::string(a.substr(16)));
        if (a.starts_with("--measure=")) return measure(std::string(a.substr(10)));
    }
    fmt::print(stderr, "usage: {} --write-samples=DIR | --measure=DIR\n", argv[0]);
    return 2;
}

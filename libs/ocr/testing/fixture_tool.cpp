// Writes test pictures of known text for the process-level tests:
//   nimbrel-ocr-fixture image OUT.(png|jpg|webp) LINE...
//   nimbrel-ocr-fixture pdf OUT.pdf PAGES LINE...   (every page shows its number, the last one also the lines)
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "text_picture.hpp"

namespace ocr = nimbrel::ocr;

namespace {

// Returns 1 and reports to stderr when opening or writing failed, otherwise 0; the stream state
// covers both cases.
int write(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        fmt::print(stderr, "cannot write {}\n", path);
        return 1;
    }
    return 0;
}

}  // namespace

// Exit codes: 2 for usage errors, 1 for drawing or encoding failures, otherwise the result of
// write.
int main(int argc, char** argv) {
    if (argc < 4) {
        fmt::print(stderr, "usage: {} image OUT LINE... | pdf OUT PAGES LINE...\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], out = argv[2];
    if (mode == "image") {
        auto img = ocr::testing::draw_text(std::vector<std::string>(argv + 3, argv + argc));
        if (!img) return fmt::print(stderr, "{}\n", img.error().message()), 1;
        nimbrel::Result<std::vector<std::uint8_t>> bytes;
        // Chooses the encoder by the output suffix; JPEG and WebP use quality 90.
        if (out.ends_with(".png"))
            bytes = ocr::encode_png(*img);
        else if (out.ends_with(".jpg"))
            bytes = ocr::encode_jpeg(*img, 90);
        else if (out.ends_with(".webp"))
            bytes = ocr::encode_webp(*img, 90);
        else
            return fmt::print(stderr, "unknown picture type {}\n", out), 2;
        if (!bytes) return fmt::print(stderr, "{}\n", bytes.error().message()), 1;
        return write(out, bytes->data(), bytes->size());
    }
    // pdf needs PAGES and at least one LINE; with fewer arguments it falls through to the
    // unknown-mode message.
    if (mode == "pdf" && argc >= 5) {
        const int pages = std::stoi(argv[3]);
        std::vector<ocr::RgbImage> pictures;
        // Every page draws its own number as its first line, and only the last page also gets the
        // given lines. PAGES 3 gives pages showing "Page 1", "Page 2" and "Page 3" followed by the
        // lines.
        for (int p = 0; p < pages; ++p) {
            std::vector<std::string> lines = {fmt::format("Page {}", p + 1)};
            if (p + 1 == pages) lines.insert(lines.end(), argv + 4, argv + argc);
            auto img = ocr::testing::draw_text(lines);
            if (!img) return fmt::print(stderr, "{}\n", img.error().message()), 1;
            pictures.push_back(std::move(*img));
        }
        auto pdf = ocr::testing::image_only_pdf(pictures);
        if (!pdf) return fmt::print(stderr, "{}\n", pdf.error().message()), 1;
        return write(out, pdf->data(), pdf->size());
    }
    fmt::print(stderr, "unknown mode {}\n", mode);
    return 2;
}

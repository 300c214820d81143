#pragma once
// Pictures of known text for the OCR tests and benchmarks: lines drawn black
// on white with a real font, and PDF documents whose pages are only such
// pictures (no text layer), as a scanner writes them.
#include <string>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/ocr/image.hpp"

namespace nimbrel::ocr::testing {

inline constexpr const char* kFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

Result<RgbImage> draw_text(const std::vector<std::string>& lines, int pixel_size = 32, int margin = 24);

// One page per picture, each embedded as a JPEG at `dpi`.
Result<std::string> image_only_pdf(const std::vector<RgbImage>& pages, double dpi = 150);

// Levenshtein distance over code points, divided by the expected length,
// both texts with every white-space character removed.
double char_error_rate(const std::string& expected, const std::string& actual);

}  // namespace nimbrel::ocr::testing

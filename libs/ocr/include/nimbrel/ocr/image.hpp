#pragma once
// Decoded pictures: 8-bit RGB, rows top to bottom. The decoder detects the
// format from the content (PNG, JPEG, GIF, BMP, TIFF, WebP) and checks the
// dimensions before it allocates; transparency is laid over white, as text on
// a transparent screenshot is drawn to be read on a light background.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::ocr {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3

    static RgbImage blank(int width, int height, std::uint8_t value = 255);
    std::uint8_t* at(int x, int y) { return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
    const std::uint8_t* at(int x, int y) const { return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

// The largest picture the decoder accepts, in pixels.
inline constexpr std::uint64_t kMaxImagePixels = 40'000'000;

// Errors say what is wrong ("unknown image signature", "image of 9000 x 9000
// pixels is over the limit of 40000000 pixels", the codec's own message).
Result<RgbImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels = kMaxImagePixels);

// Encoders, for the tests and benchmarks that make pictures.
Result<std::vector<std::uint8_t>> encode_png(const RgbImage& image);
Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality);
Result<std::vector<std::uint8_t>> encode_webp(const RgbImage& image, float quality);

}  // namespace nimbrel::ocr

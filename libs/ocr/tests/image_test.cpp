/*
 * Tests decode_image on PNG, JPEG, WebP, BMP, TIFF and GIF input. Inputs come from the real
 * encoders or are built by hand: BMP files byte by byte, TIFF through a temporary libtiff file,
 * and GIF through giflib into memory. The cases check exact pixels for lossless formats, closeness
 * for lossy ones, palettes and transparency, and the pixel limit. They also check that cut or
 * foreign bytes fail with a message instead of producing a malformed image.
 */
#include <gif_lib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "nimbrel/ocr/image.hpp"

namespace ocr = nimbrel::ocr;
using ::testing::HasSubstr;

namespace {

// A picture whose every pixel differs from its neighbours, so that a swapped
// channel, a flipped row or a shifted column shows.
ocr::RgbImage pattern(int w, int h) {
    // Values wrap modulo 256 on larger sizes, so x * 40 at x = 7 stores 24; only the small
    // pictures rely on distinct pixels.
    ocr::RgbImage img = ocr::RgbImage::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 40), p[1] = static_cast<std::uint8_t>(y * 50),
            p[2] = static_cast<std::uint8_t>(200 - x * 10 - y * 20);
        }
    return img;
}

// Views the string's bytes in place, so the string must outlive the span.
std::span<const std::uint8_t> view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::span<const std::uint8_t> view(const std::vector<std::uint8_t>& v) { return v; }

// Little-endian writers for the BMP header fields.
void put16(std::string& s, unsigned v) { s += char(v & 255), s += char(v >> 8 & 255); }
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char(v >> (8 * i) & 255);
}

// A BMP with a 40-byte header; `rows` are stored as given (bottom-up unless height < 0).
std::string bmp(int width, int height, int bpp, const std::string& palette, const std::string& rows,
                std::uint32_t compression = 0, const std::string& masks = "") {
    // Fields in order: file size, reserved, pixel data offset, header size, width, signed height,
    // planes, bits per pixel, compression, data size, two resolutions, palette entries (4 bytes
    // each) and important colours. Pixel data start after both headers, the masks and the palette,
    // which is byte 54 for a 24-bit picture without them.
    std::string s = "BM";
    const std::uint32_t data_at = 14 + 40 + static_cast<std::uint32_t>(masks.size() + palette.size());
    put32(s, data_at + static_cast<std::uint32_t>(rows.size()));
    put32(s, 0);
    put32(s, data_at);
    put32(s, 40);
    put32(s, static_cast<std::uint32_t>(width));
    put32(s, static_cast<std::uint32_t>(height));
    put16(s, 1);
    put16(s, static_cast<unsigned>(bpp));
    put32(s, compression);
    put32(s, static_cast<std::uint32_t>(rows.size()));
    put32(s, 2835), put32(s, 2835);
    put32(s, static_cast<std::uint32_t>(palette.size() / 4));
    put32(s, 0);
    return s + masks + palette + rows;
}

std::string tiff_of(const ocr::RgbImage& img) {
    // libtiff writes to a file here, named with the process id so concurrent test runs do not
    // share it. The file is read back whole and then removed.
    auto path = std::filesystem::temp_directory_path() / ("nimbrel-ocr-" + std::to_string(::getpid()) + ".tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Writes one scanline per row from the contiguous RGB buffer; libtiff takes a non-const row
    // pointer, hence the cast.
    for (int y = 0; y < img.height; ++y) TIFFWriteScanline(t, const_cast<std::uint8_t*>(img.at(0, y)), y, 0);
    TIFFClose(t);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

// giflib output callback: appends to the string passed to EGifOpen as user data and reports every
// byte as written.
int gif_write(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return n;
}

// A 4 x 2 GIF with a four-colour table; colour 3 is transparent.
std::string small_gif() {
    std::string out;
    int err = 0;
    GifFileType* g = EGifOpen(&out, gif_write, &err);
    GifColorType colors[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
    ColorMapObject* map = GifMakeMapObject(4, colors);
    EGifSetGifVersion(g, true);
    EGifPutScreenDesc(g, 4, 2, 2, 0, map);
    // Graphics control block with no disposal, no user input and no delay, and transparent index
    // 3; it is written as an extension before the image.
    GraphicsControlBlock gcb{0, false, 0, 3};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    EGifPutImageDesc(g, 0, 0, 4, 2, false, nullptr);
    // Row 0 holds red, green, blue and transparent; row 1 holds the reverse.
    GifPixelType rows[2][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}};
    for (auto& r : rows) EGifPutLine(g, r, 4);
    EGifCloseFile(g, &err);
    GifFreeMapObject(map);
    return out;
}

// Copies the three bytes of one pixel for comparison.
std::vector<std::uint8_t> px(const ocr::RgbImage& img, int x, int y) { return {img.at(x, y), img.at(x, y) + 3}; }

}  // namespace

TEST(ImageDecode, LosslessFormatsKeepEveryPixel) {
    const ocr::RgbImage src = pattern(5, 3);
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each row is 5 pixels x 3 bytes = 15, so one pad byte brings it to 16; bytes are stored blue,
    // green, red.
    std::string rows24;  // bottom-up, rows padded to 4 bytes
    for (int y = src.height - 1; y >= 0; --y) {
        for (int x = 0; x < src.width; ++x)
            rows24 += {char(src.at(x, y)[2]), char(src.at(x, y)[1]), char(src.at(x, y)[0])};
        rows24 += std::string(1, '\0');
    }
    // 32-bit rows are already 4-byte aligned, and height -3 makes the rows run top-down.
    std::string rows32_top_down;
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x)
            rows32_top_down += {char(src.at(x, y)[2]), char(src.at(x, y)[1]), char(src.at(x, y)[0]), '\0'};
    std::string masks;
    // Red, green and blue masks for compression 3. They sit between the header and the pixels, and
    // data_at counts them.
    put32(masks, 0x00FF0000), put32(masks, 0x0000FF00), put32(masks, 0x000000FF);
    auto png = ocr::encode_png(src);
    ASSERT_TRUE(png);
    const Case cases[] = {
        {"png", std::string(png->begin(), png->end())},
        {"bmp 24-bit bottom-up", bmp(5, 3, 24, "", rows24)},
        {"bmp 32-bit bit fields top-down", bmp(5, -3, 32, "", rows32_top_down, 3, masks)},
        {"tiff", tiff_of(src)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = ocr::decode_image(view(c.bytes));
        ASSERT_TRUE(img) << img.error().message();
        EXPECT_EQ(img->width, 5);
        EXPECT_EQ(img->height, 3);
        // Lossless input must come back byte for byte.
        EXPECT_EQ(img->pixels, src.pixels);
    }
}

TEST(ImageDecode, LossyFormatsStayClose) {
    // A flat grey of 40 has no edges, and each decoded byte is expected within 4 of it.
    const ocr::RgbImage src = ocr::RgbImage::blank(16, 16, 40);
    auto jpeg = ocr::encode_jpeg(src, 95);
    auto webp = ocr::encode_webp(src, 95);
    ASSERT_TRUE(jpeg && webp);
    for (const auto* bytes : {&*jpeg, &*webp}) {
        auto img = ocr::decode_image(view(*bytes));
        ASSERT_TRUE(img) << img.error().message();
        ASSERT_EQ(img->width, 16);
        ASSERT_EQ(img->height, 16);
        for (auto v : img->pixels) EXPECT_NEAR(v, 40, 4);
    }
}

TEST(ImageDecode, PalettesAndTransparency) {
    // 8-bit palette BMP, 2 x 1, rows padded.
    std::string palette = {0, 0, char(255), 0, char(255), 0, 0, 0};  // red, blue (BGRx)
    // Pixel indices 0 and 1, padded with two zero bytes to a 4-byte row.
    auto b = ocr::decode_image(view(bmp(2, 1, 8, palette, std::string{0, 1, 0, 0})));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(px(*b, 0, 0), (std::vector<std::uint8_t>{255, 0, 0}));
    EXPECT_EQ(px(*b, 1, 0), (std::vector<std::uint8_t>{0, 0, 255}));

    // Pixel 3 of row 0 and pixel 0 of row 1 both use the transparent index 3.
    auto g = ocr::decode_image(view(small_gif()));
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(px(*g, 0, 0), (std::vector<std::uint8_t>{255, 0, 0}));
    EXPECT_EQ(px(*g, 2, 0), (std::vector<std::uint8_t>{0, 0, 255}));
    EXPECT_EQ(px(*g, 3, 0), (std::vector<std::uint8_t>{255, 255, 255}));  // transparent: white
    EXPECT_EQ(px(*g, 0, 1), (std::vector<std::uint8_t>{255, 255, 255}));

    // A transparent PNG pixel is white, a half-transparent black one mid grey.
    png_image w{};
    w.version = PNG_IMAGE_VERSION;
    w.width = 2, w.height = 1, w.format = PNG_FORMAT_RGBA;
    const std::uint8_t rgba[8] = {0, 0, 0, 0, 0, 0, 0, 128};
    // With libpng's simplified writer, size starts as the buffer capacity and is updated to the
    // number of bytes written.
    png_alloc_size_t size = 1024;
    std::vector<std::uint8_t> out(size);
    ASSERT_TRUE(png_image_write_to_memory(&w, out.data(), &size, 0, rgba, 0, nullptr));
    out.resize(size);
    auto a = ocr::decode_image(out);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(px(*a, 0, 0), (std::vector<std::uint8_t>{255, 255, 255}));
    EXPECT_NEAR(px(*a, 1, 0)[0], 127, 1);
}

TEST(ImageDecode, PixelLimitIsCheckedForEveryFormat) {
    // Each format must be accepted at exactly 400 pixels and refused at 399 with the same message;
    // BMP rows of 60 bytes need no padding.
    const ocr::RgbImage src = pattern(20, 20);  // 400 pixels
    auto png = ocr::encode_png(src), jpeg = ocr::encode_jpeg(src, 90), webp = ocr::encode_webp(src, 90);
    std::string rows;
    for (int y = 0; y < 20; ++y) rows += std::string(60, '\x10');
    const std::vector<std::string> all = {
        std::string(png->begin(), png->end()), std::string(jpeg->begin(), jpeg->end()),
        std::string(webp->begin(), webp->end()), bmp(20, 20, 24, "", rows), tiff_of(src)};
    for (const auto& bytes : all) {
        EXPECT_TRUE(ocr::decode_image(view(bytes), 400));
        auto r = ocr::decode_image(view(bytes), 399);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "image of 20 x 20 pixels is over the limit of 399 pixels");
    }
    // The GIF has 8 pixels, so a limit of 7 refuses it.
    auto gif = ocr::decode_image(view(small_gif()), 7);
    ASSERT_FALSE(gif);
    EXPECT_THAT(gif.error().message(), HasSubstr("over the limit"));
    // A BMP header claiming a huge picture fails before anything is allocated.
    auto huge = ocr::decode_image(view(bmp(100000, 100000, 24, "", "")));
    ASSERT_FALSE(huge);
    EXPECT_THAT(huge.error().message(), HasSubstr("over the limit of 40000000 pixels"));
    // 128 bytes of TIFF within the pixel limit whose sample layout would
    // have libtiff allocate gigabytes: refused before libtiff reads the data.
    const std::string layout_bomb = std::string(
        "\x49\x49\x2a\x00\x0e\x00\x00\x00\xff\x00\x00\x00\x00\xff\x09\x00\x00\x01\x03\x00\x01\x00\x00\x00"
        "\x01\x69\x00\x76\x01\x01\x03\x00\x01\x00\x00\x00\x21\x00\x00\x00\x02\x01\x03\x00\x01\x00\x00\x00"
        "\x08\x00\x00\x7b\x03\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x06\x01\x03\x00\x01\x00\x00\x00"
        "\x02\x00\x00\x00\x11\x01\x04\x00\x01\x00\x00\x00\x08\x00\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00"
        "\x42\x4d\x00\x00\x16\x01\x03\x00\x01\x00\x00\x00\x05\x00\x00\x00\x17\x01\x04\x00\x01\x00\x00\x00"
        "\x06\x00\x00\x00\x00\x00\x00\x00",
        128);
    // 1 << 22 is a limit of 4194304 pixels.
    auto bomb = ocr::decode_image(view(layout_bomb), 1u << 22);
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().message(), "invalid TIFF: the sample layout asks for too large a buffer");
}

TEST(ImageDecode, DamagedOrForeignBytesFailCleanly) {
    const ocr::RgbImage src = pattern(30, 30);
    auto png = ocr::encode_png(src), jpeg = ocr::encode_jpeg(src, 90), webp = ocr::encode_webp(src, 90);
    const std::string tiff = tiff_of(src), gif = small_gif();
    std::string rows;
    // Each row is 30 pixels x 3 = 90 bytes, plus 2 pad bytes.
    for (int y = 0; y < 30; ++y) rows += std::string(92, '\x10');
    const std::string bmp24 = bmp(30, 30, 24, "", rows);
    for (const std::string& whole : {std::string(png->begin(), png->end()), std::string(jpeg->begin(), jpeg->end()),
                                     std::string(webp->begin(), webp->end()), tiff, gif, bmp24}) {
        // Each encoding is cut at 8 bytes, at a third of its length and 5 bytes short of its end.
        // A decoder may still return a partial picture, but its buffer must then match its
        // dimensions; otherwise the error must carry a message.
        for (std::size_t cut : {std::size_t(8), whole.size() / 3, whole.size() - 5}) {
            auto r = ocr::decode_image(view(whole.substr(0, cut)));
            if (r) {
                EXPECT_EQ(r->pixels.size(), static_cast<std::size_t>(r->width) * r->height * 3);
            } else {
                EXPECT_FALSE(r.error().message().empty());
            }
        }
    }
    // A PDF header, empty input and three arbitrary bytes match no image signature.
    for (const std::string& foreign : {std::string("%PDF-1.4 ..."), std::string(), std::string("\x01\x02\x03", 3)}) {
        auto r = ocr::decode_image(view(foreign));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "unknown image signature");
    }
    // A GIF whose frame data ends early, with an error code giflib has no text for.
    const std::string short_gif(
        "GIF89a\1\0\1\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\4\1\0\0\0\0,\0\0\0\0\1\0\1\x91\xf0\x12\0p`\0\0", 43);
    auto cut = ocr::decode_image(view(short_gif));
    ASSERT_FALSE(cut);
    EXPECT_THAT(cut.error().message(), HasSubstr("invalid GIF"));
    // A 24-bit BMP declaring compression 1 is refused, and the message names the value.
    EXPECT_THAT(ocr::decode_image(view(bmp(2, 1, 24, "", std::string(8, 0), 1))).error().message(),
                HasSubstr("unsupported BMP compression 1"));
}

/*
 * Decodes picture bytes into 8-bit RGB and encodes RGB pictures for tests and benchmarks.
 * decode_image picks a decoder by the leading signature bytes. Each decoder reads the dimensions
 * from the header first and passes them through check_size, and only then allocates pixels and
 * lets the codec library fill them. PNG, TIFF and WebP are decoded to RGBA and flattened over
 * white with over_white. GIF and BMP paint onto a white canvas from RgbImage::blank, so any pixel
 * they skip stays white. Codec failures come back as Result errors that carry the library's own
 * message.
 */
#include "nimbrel/ocr/image.hpp"

#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace nimbrel::ocr {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The size test comes first, so memcmp never reads past the end of a short input, and an empty
// span simply fails to match.
bool starts_with(Bytes b, std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Every decoder calls this before it allocates anything sized by the header, so a tiny file
// claiming huge dimensions is refused cheaply.
Status check_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    if (width == 0 || height == 0) return fail(fmt::format("image has no pixels ({} x {})", width, height));
    // Each side is capped at one million before the product is taken, and the || short-circuits.
    // The product is therefore at most 10^12 and cannot overflow 64 bits. With the default limit,
    // 9000 x 9000 = 81,000,000 is refused.
    if (width > 1'000'000 || height > 1'000'000 || width * height > max_pixels)
        return fail(fmt::format("image of {} x {} pixels is over the limit of {} pixels", width, height, max_pixels));
    return {};
}

// Lays a pixel with alpha over white.
inline std::uint8_t over_white(unsigned c, unsigned a) {
    // This is integer alpha blending with white, rounded to nearest by the +127. For example,
    // a=255 gives c back exactly; a=0 gives (65025+127)/255 = 255; and c=0 with a=128 gives
    // (32385+127)/255 = 127.
    return static_cast<std::uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
}

// `stride` is the byte length of one source row, so a padded row layout would also work. Each
// 4-byte RGBA pixel becomes 3 bytes, and its alpha is consumed by the blend.
RgbImage from_rgba(int w, int h, const std::uint8_t* rgba, std::size_t stride) {
    RgbImage img = RgbImage::blank(w, h);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* s = rgba + static_cast<std::size_t>(y) * stride;
        std::uint8_t* d = img.at(0, y);
        for (int x = 0; x < w; ++x, s += 4, d += 3) {
            d[0] = over_white(s[0], s[3]);
            d[1] = over_white(s[1], s[3]);
            d[2] = over_white(s[2], s[3]);
        }
    }
    return img;
}

// The libpng simplified API is used in two stages. The begin call reads only the header, which
// lets the size check run before PNG_IMAGE_SIZE allocates w*h*4 bytes for the RGBA buffer.
Result<RgbImage> decode_png(Bytes bytes, std::uint64_t max_pixels) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail(fmt::format("invalid PNG: {}", image.message));
    // The header read has already allocated libpng state, so this early return must free it.
    if (auto ok = check_size(image.width, image.height, max_pixels); !ok) {
        png_image_free(&image);
        return fail(ok.error());
    }
    // Requesting RGBA makes libpng expand palette, grey and 16-bit images to 8-bit RGBA. from_rgba
    // can then handle every PNG the same way.
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        // The message is copied out first because png_image_free may discard the state that holds
        // it.
        std::string why = image.message;
        png_image_free(&image);
        return fail(fmt::format("invalid PNG: {}", why));
    }
    return from_rgba(static_cast<int>(image.width), static_cast<int>(image.height), rgba.data(),
                     static_cast<std::size_t>(image.width) * 4);
}

// libjpeg reports fatal errors through error_exit, so the handler jumps back to jpeg_read with
// longjmp. `mgr` must stay the first member, because jpeg_fail casts cinfo->err back to JpegError.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}
// This replaces emit_message so that libjpeg warnings and trace messages are not printed.
void jpeg_quiet(j_common_ptr, int) {}

// No C++ object with a destructor lives between setjmp and longjmp here.
bool jpeg_read(Bytes bytes, std::uint64_t max_pixels, RgbImage& out, std::string& error) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    err.message[0] = 0;
    // Any fatal libjpeg error in the calls below lands here with the formatted message, and the
    // decompressor is destroyed before returning.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        error = err.message;
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // When the check fails, the error is reported as "image of ...". decode_jpeg recognises that
    // prefix and passes the text through without adding "invalid JPEG:".
    if (!check_size(cinfo.image_width, cinfo.image_height, max_pixels)) {
        std::snprintf(err.message, sizeof err.message, "image of %u x %u pixels is over the limit of %llu pixels",
                      cinfo.image_width, cinfo.image_height, static_cast<unsigned long long>(max_pixels));
        jpeg_destroy_decompress(&cinfo);
        error = err.message;
        return false;
    }
    // Asking for RGB output makes libjpeg convert grey and YCbCr sources, so each scanline is
    // width*3 bytes and lands directly in `out`.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    // The buffer is sized from output_width/height after start_decompress, and each scanline is
    // decoded straight into its row.
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 3, 255);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.at(0, static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// The prefix test keeps a size-limit message identical to the other formats' wording, while codec
// errors are labelled as JPEG errors.
Result<RgbImage> decode_jpeg(Bytes bytes, std::uint64_t max_pixels) {
    RgbImage out;
    std::string error;
    if (!jpeg_read(bytes, max_pixels, out, error)) {
        if (error.starts_with("image of")) return fail(error);
        return fail(fmt::format("invalid JPEG: {}", error));
    }
    return out;
}

// The in-memory read position for giflib's custom input callback.
struct GifSource {
    Bytes bytes;
    std::size_t at = 0;
};

int gif_read(GifFileType* gif, GifByteType* buf, int len) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    // The copy is clamped to what is left, so a truncated file yields short reads and giflib
    // reports the error.
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), src->bytes.size() - src->at);
    std::memcpy(buf, src->bytes.data() + src->at, n);
    src->at += n;
    return static_cast<int>(n);
}

// giflib has no text for some of its codes.
std::string gif_error(int code) {
    const char* text = GifErrorString(code);
    // When there is no text, the numeric code is shown instead, for example "error 5".
    return text ? text : fmt::format("error {}", code);
}

// The first frame only, over a white canvas of the logical screen size.
Result<RgbImage> decode_gif(Bytes bytes, std::uint64_t max_pixels) {
    GifSource src{bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&src, gif_read, &error);
    if (!gif) return fail(fmt::format("invalid GIF: {}", gif_error(error)));
    // This guard closes the GIF handle on every return path below, whether the function succeeds
    // or fails.
    struct Close {
        GifFileType* g;
        ~Close() { DGifCloseFile(g, nullptr); }
    } close{gif};
    // SWidth and SHeight are signed ints; negatives are clamped to 0 so that check_size reports
    // them as "no pixels".
    if (auto ok = check_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                             static_cast<std::uint64_t>(std::max(gif->SHeight, 0)), max_pixels);
        !ok)
        return fail(ok.error());
    RgbImage img = RgbImage::blank(gif->SWidth, gif->SHeight);
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return fail(fmt::format("invalid GIF: {}", gif_error(gif->Error)));
        if (type == TERMINATE_RECORD_TYPE) return fail("invalid GIF: no image in the file");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return fail("invalid GIF: bad extension block");
            // In a graphic control extension, ext[0] is the block length, bit 0 of ext[1] is the
            // transparency flag, and ext[4] is the transparent colour index. Any later image frame
            // then skips pixels with that index, leaving them white.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
            // The remaining sub-blocks of the extension are drained until giflib returns a null
            // block, so the next record type read is in step.
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return fail("invalid GIF: bad extension block");
            }
            continue;
        }
        // Only the first image descriptor is decoded, and the function returns right after it.
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return fail(fmt::format("invalid GIF: {}", gif_error(gif->Error)));
        const GifImageDesc& d = gif->Image;
        // The frame's own size is checked separately from the screen, because a frame may be
        // larger than the canvas or placed outside it.
        if (d.Width <= 0 || d.Height <= 0 ||
            static_cast<std::uint64_t>(d.Width) * static_cast<std::uint64_t>(d.Height) > max_pixels)
            return fail("invalid GIF: frame size out of bounds");
        // A local colour table takes precedence over the global one.
        const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
        if (!map) return fail("invalid GIF: no colour table");
        std::vector<GifByteType> line(static_cast<std::size_t>(d.Width));
        // The frame is clipped to the canvas. Transparent indices and indices past the colour
        // table are skipped, leaving the blank canvas white.
        auto put_row = [&](int y) {
            int ty = d.Top + y;
            if (ty < 0 || ty >= img.height) return;
            for (int x = 0; x < d.Width; ++x) {
                int tx = d.Left + x;
                int c = line[static_cast<std::size_t>(x)];
                if (tx < 0 || tx >= img.width || c == transparent || c >= map->ColorCount) continue;
                std::uint8_t* p = img.at(tx, ty);
                p[0] = map->Colors[c].Red;
                p[1] = map->Colors[c].Green;
                p[2] = map->Colors[c].Blue;
            }
        };
        if (d.Interlace) {
            // These are the standard GIF interlace passes: every 8th row from 0, every 8th from 4,
            // every 4th from 2, and every 2nd from 1. Rows arrive in that order and put_row places
            // each at its real y.
            static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) {
                    if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR)
                        return fail("invalid GIF: truncated image data");
                    put_row(y);
                }
        } else {
            for (int y = 0; y < d.Height; ++y) {
                if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR)
                    return fail("invalid GIF: truncated image data");
                put_row(y);
            }
        }
        return img;
    }
}

std::uint32_t le16(Bytes b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
// The top byte is widened to 32 bits before the shift by 24. Otherwise it would be shifted as a
// promoted int into the sign bit.
std::uint32_t le32(Bytes b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Uncompressed BMP (and 16/32-bit bit fields): 1, 4, 8, 16, 24 and 32 bits per pixel.
Result<RgbImage> decode_bmp(Bytes b, std::uint64_t max_pixels) {
    // The 26 bytes cover the file header and the fields of the smallest (12-byte) info header read
    // below.
    if (b.size() < 26) return fail("invalid BMP: truncated header");
    const std::uint32_t data_at = le32(b, 10), header = le32(b, 14);
    std::int64_t width, height;
    std::uint32_t bpp, compression = 0, colors = 0;
    // A 12-byte header stores 16-bit width and height, with the height read as signed. Headers of
    // 40 bytes or more store 32-bit signed sizes, and only those carry compression and palette
    // count.
    if (header == 12) {
        width = le16(b, 18);
        height = static_cast<std::int16_t>(le16(b, 20));
        bpp = le16(b, 24);
    } else if (header >= 40 && b.size() >= 54) {
        width = static_cast<std::int32_t>(le32(b, 18));
        height = static_cast<std::int32_t>(le32(b, 22));
        bpp = le16(b, 28);
        compression = le32(b, 30);
        colors = le32(b, 46);
    } else {
        return fail("invalid BMP: unsupported header");
    }
    // A negative height means rows are stored top to bottom; otherwise the last stored row is the
    // top of the picture.
    const bool top_down = height < 0;
    if (top_down) height = -height;
    // A zero or negative width is rejected here because the cast to uint64 below would turn a
    // negative width into a huge value.
    if (width <= 0) return fail(fmt::format("image has no pixels ({} x {})", width, height));
    if (auto ok = check_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels); !ok)
        return fail(ok.error());
    // These are the default channel masks when no bit fields are given: 8 bits each for 32-bit
    // pixels, and 5-5-5 for 16-bit pixels.
    std::uint32_t masks[3] = {0x00FF0000, 0x0000FF00, 0x000000FF};
    if (bpp == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    // The masks are always read from offset 54, right after a 40-byte header; a larger header
    // keeps them in the same place.
    if (compression == 3) {  // bit fields: masks after a 40-byte header, or inside a larger one
        if (b.size() < 66) return fail("invalid BMP: truncated bit masks");
        masks[0] = le32(b, 54), masks[1] = le32(b, 58), masks[2] = le32(b, 62);
    } else if (compression != 0) {
        return fail(fmt::format("unsupported BMP compression {}", compression));
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return fail(fmt::format("unsupported BMP depth of {} bits", bpp));
    std::vector<std::array<std::uint8_t, 3>> palette;
    if (bpp <= 8) {
        // A count of 0 means a full table of 2^bpp entries. Entries are 3 bytes after a 12-byte
        // header and 4 bytes otherwise, and they are stored blue-green-red, hence the reversed
        // order.
        std::size_t n = colors ? colors : (1u << bpp);
        std::size_t entry = header == 12 ? 3 : 4, at = 14 + header;
        if (n > 256 || at + n * entry > b.size()) return fail("invalid BMP: bad colour table");
        for (std::size_t i = 0; i < n; ++i)
            palette.push_back({b[at + i * entry + 2], b[at + i * entry + 1], b[at + i * entry]});
    }
    // Rows are padded to 4 bytes. For example, width 10 at 24 bits gives (240+31)/32*4 = 32 bytes
    // per row rather than 30.
    const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
    // The comparison subtracts data_at from the size instead of adding to the offset, so the check
    // itself cannot overflow.
    if (data_at > b.size() || stride * static_cast<std::uint64_t>(height) > b.size() - data_at)
        return fail("invalid BMP: truncated pixel data");
    // This scales a masked field to 0..255. For the 16-bit red mask 0x7C00, shift is 10 and max is
    // 31, so a field of 31 gives 255 and a field of 16 gives 131.
    auto channel = [](std::uint32_t v, std::uint32_t mask) -> std::uint8_t {
        if (!mask) return 0;
        int shift = __builtin_ctz(mask);
        std::uint32_t max = mask >> shift;
        return static_cast<std::uint8_t>(((v & mask) >> shift) * 255 / max);
    };
    RgbImage img = RgbImage::blank(static_cast<int>(width), static_cast<int>(height));
    for (std::int64_t row = 0; row < height; ++row) {
        const std::uint8_t* src = b.data() + data_at + stride * static_cast<std::uint64_t>(row);
        int y = static_cast<int>(top_down ? row : height - 1 - row);
        for (std::int64_t x = 0; x < width; ++x) {
            std::uint8_t* d = img.at(static_cast<int>(x), y);
            if (bpp <= 8) {
                std::uint64_t bit = static_cast<std::uint64_t>(x) * bpp;
                // Pixels are packed from the high bit down. At 4 bits, x=2 takes the high nibble
                // of byte 1 and x=3 the low nibble.
                unsigned idx = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                // An index past the palette leaves the pixel white.
                if (idx >= palette.size()) continue;
                std::memcpy(d, palette[idx].data(), 3);
            } else if (bpp == 24) {
                // 24-bit pixels are stored blue, green, red, so they are swapped into RGB order.
                d[0] = src[x * 3 + 2], d[1] = src[x * 3 + 1], d[2] = src[x * 3];
            } else {
                std::uint32_t v = bpp == 16 ? le16(Bytes(src, stride), static_cast<std::size_t>(x) * 2)
                                            : le32(Bytes(src, stride), static_cast<std::size_t>(x) * 4);
                d[0] = channel(v, masks[0]), d[1] = channel(v, masks[1]), d[2] = channel(v, masks[2]);
            }
        }
    }
    return img;
}

// The in-memory file that the libtiff client callbacks read and seek over.
struct TiffSource {
    Bytes bytes;
    toff_t at = 0;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
    auto* s = static_cast<TiffSource*>(h);
    // A seek may move past the end; reads from there return 0 bytes, which libtiff treats as the
    // end of data.
    if (s->at >= s->bytes.size()) return 0;
    auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->bytes.size() - s->at);
    std::memcpy(buf, s->bytes.data() + s->at, n);
    s->at += n;
    return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    // The new position is taken relative to the current position, the end, or the start, depending
    // on `whence`.
    toff_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->bytes.size() : 0;
    s->at = base + off;
    return s->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
// Returning 0 declines memory mapping, so libtiff fetches everything through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

Result<RgbImage> decode_tiff(Bytes bytes, std::uint64_t max_pixels) {
    // libtiff reports through process-wide handlers that print to stderr;
    // the decoder's own message says enough.
    static std::once_flag quiet;
    // The handlers are process-wide, so they are silenced once under call_once, which also makes
    // this safe when several threads decode at once.
    std::call_once(quiet, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    TiffSource src{bytes};
    TIFF* tif = TIFFClientOpen("image", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                               tiff_unmap);
    if (!tif) return fail("invalid TIFF: the header cannot be read");
    struct Close {
        TIFF* t;
        ~Close() { TIFFClose(t); }
    } close{tif};
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (auto ok = check_size(w, h, max_pixels); !ok) return fail(ok.error());
    // libtiff sizes its strip or tile buffer from the header's sample layout,
    // which a few bytes can set to gigabytes for a picture within the pixel
    // limit: bound it by what any real picture of that limit needs.
    const std::uint64_t buffer = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    // The floor of 1 MiB keeps tiny limits usable. With the default limit, any strip or tile above
    // 640,000,000 bytes is refused.
    if (buffer > std::max<std::uint64_t>(max_pixels, 1u << 20) * 16)
        return fail("invalid TIFF: the sample layout asks for too large a buffer");
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
    // libtiff converts any supported layout to packed RGBA, oriented with the top row first. The
    // zero stopOnError argument asks it to keep going past read errors.
    if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0))
        return fail("invalid TIFF: the image data cannot be read");
    RgbImage img = RgbImage::blank(static_cast<int>(w), static_cast<int>(h));
    for (std::size_t i = 0; i < raster.size(); ++i) {
        std::uint32_t p = raster[i];
        unsigned a = TIFFGetA(p);
        img.pixels[i * 3] = over_white(TIFFGetR(p), a);
        img.pixels[i * 3 + 1] = over_white(TIFFGetG(p), a);
        img.pixels[i * 3 + 2] = over_white(TIFFGetB(p), a);
    }
    return img;
}

Result<RgbImage> decode_webp(Bytes bytes, std::uint64_t max_pixels) {
    int w = 0, h = 0;
    // WebPGetInfo parses only the header, so the size check runs before the RGBA buffer is
    // allocated.
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return fail("invalid WebP: the header cannot be read");
    if (auto ok = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), max_pixels); !ok)
        return fail(ok.error());
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    // The decoder writes straight into the checked buffer, with rows of w*4 bytes.
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), w * 4))
        return fail("invalid WebP: the image data cannot be decoded");
    return from_rgba(w, h, rgba.data(), static_cast<std::size_t>(w) * 4);
}

}  // namespace

RgbImage RgbImage::blank(int width, int height, std::uint8_t value) {
    RgbImage img;
    img.width = width;
    img.height = height;
    // The product is formed in size_t, so large pictures within the limit do not overflow int.
    img.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, value);
    return img;
}

Result<RgbImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return decode_png(bytes, max_pixels);
    // This is checked after PNG. Each signature test is independent, so the order only matters for
    // speed.
    if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes, max_pixels);
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return decode_gif(bytes, max_pixels);
    if (starts_with(bytes, "BM")) return decode_bmp(bytes, max_pixels);
    // The TIFF signatures are built with an explicit length of 4 because they contain a NUL byte,
    // where a plain literal would be cut short.
    if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)))
        return decode_tiff(bytes, max_pixels);
    // The RIFF container is also used by other formats, so the WEBP tag at offset 8 is required as
    // well.
    if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes, max_pixels);
    return fail("unknown image signature");
}

Result<std::vector<std::uint8_t>> encode_png(const RgbImage& image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call with a null buffer only reports the needed size; the second call writes into
    // a buffer of that size, and the vector is then trimmed to the bytes actually written.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
        return fail(fmt::format("PNG encoding failed: {}", png.message));
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr))
        return fail(fmt::format("PNG encoding failed: {}", png.message));
    out.resize(size);
    return out;
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and grows `buffer` itself; it is copied into the vector and released with
    // free once compression has finished.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The const_cast is needed only because libjpeg's row type is non-const; write_scanlines
        // reads the row.
        JSAMPROW row = const_cast<JSAMPROW>(image.at(0, static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

Result<std::vector<std::uint8_t>> encode_webp(const RgbImage& image, float quality) {
    std::uint8_t* out = nullptr;
    // A zero return signals failure. On success, libwebp owns `out` until WebPFree releases it,
    // which happens after the copy.
    std::size_t size = WebPEncodeRGB(image.pixels.data(), image.width, image.height, image.width * 3, quality, &out);
    if (!size) return fail("WebP encoding failed");
    std::vector<std::uint8_t> v(out, out + size);
    WebPFree(out);
    return v;
}

}  // namespace nimbrel::ocr

/*
 * Renders lines of text with FreeType into an RGB picture, wraps such pictures as JPEG pages of a
 * minimal PDF with no text layer, and scores recognised text by character error rate. draw_text
 * makes two passes over the lines: one measures the widest run of advances to size the picture,
 * and the other draws. FreeType's library and face are released on each return after they were
 * created.
 */
#include "text_picture.hpp"

#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

#include "nimbrel/base/text.hpp"

namespace nimbrel::ocr::testing {
namespace {

std::u32string code_points(std::string_view s) {
    std::u32string out;
    // decode_utf8 advances i past each sequence it reads, which is what moves the loop on.
    for (std::size_t i = 0; i < s.size();) out += decode_utf8(s, i);
    return out;
}

}  // namespace

Result<RgbImage> draw_text(const std::vector<std::string>& lines, int pixel_size, int margin) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return fail("FreeType did not start");
    FT_Face face = nullptr;
    if (FT_New_Face(lib, kFontFile, 0, &face)) {
        FT_Done_FreeType(lib);
        return fail(fmt::format("cannot load the font {}", kFontFile));
    }
    // A width of 0 lets FreeType derive it from the height.
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size));
    // Lines are 1.5 font sizes apart, which is 48 pixels at the default 32.
    const int line_height = pixel_size * 3 / 2;
    int width = 0;
    // Advances are in 26.6 fixed point, so >> 6 gives whole pixels; glyphs that fail to load add
    // nothing.
    for (const auto& line : lines) {
        int pen = 0;
        for (char32_t c : code_points(line))
            if (!FT_Load_Char(face, c, FT_LOAD_DEFAULT)) pen += static_cast<int>(face->glyph->advance.x >> 6);
        width = std::max(width, pen);
    }
    RgbImage img = RgbImage::blank(width + 2 * margin, static_cast<int>(lines.size()) * line_height + 2 * margin);
    for (std::size_t l = 0; l < lines.size(); ++l) {
        int pen = margin;
        // The baseline sits one font size below the top of its line.
        const int baseline = margin + static_cast<int>(l) * line_height + pixel_size;
        for (char32_t c : code_points(lines[l])) {
            if (FT_Load_Char(face, c, FT_LOAD_RENDER)) continue;
            const FT_GlyphSlot g = face->glyph;
            for (unsigned row = 0; row < g->bitmap.rows; ++row)
                for (unsigned col = 0; col < g->bitmap.width; ++col) {
                    const int x = pen + g->bitmap_left + static_cast<int>(col);
                    const int y = baseline - g->bitmap_top + static_cast<int>(row);
                    if (x < 0 || y < 0 || x >= img.width || y >= img.height) continue;
                    const int cover = g->bitmap.buffer[row * g->bitmap.pitch + col];
                    std::uint8_t* p = img.at(x, y);
                    // Taking the minimum with 255 - coverage only ever darkens toward black, so
                    // overlapping glyph edges stay dark.
                    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::min<int>(p[k], 255 - cover));
                }
            pen += static_cast<int>(g->advance.x >> 6);
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return img;
}

// Objects are numbered from 1: the catalog, then the page tree filled in after the loop, then a
// page, an image and a content stream for each picture. The first page therefore uses objects 3,
// 4, 5 and the second 6, 7, 8.
Result<std::string> image_only_pdf(const std::vector<RgbImage>& pages, double dpi) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (const RgbImage& page : pages) {
        auto jpeg = encode_jpeg(page, 90);
        if (!jpeg) return fail(jpeg.error());
        // Page size in points is pixels * 72 / dpi: 1500 pixels at 150 dpi give 720 points.
        const double w = page.width * 72.0 / dpi, h = page.height * 72.0 / dpi;
        const std::size_t page_obj = objects.size() + 1;
        kids += fmt::format("{} 0 R ", page_obj);
        objects.push_back(
            fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources << /XObject "
                        "<< /Im0 {} 0 R >> >> /Contents {} 0 R >>",
                        w, h, page_obj + 1, page_obj + 2));
        objects.push_back(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                                      "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
                                      page.width, page.height, jpeg->size()) +
                          std::string(jpeg->begin(), jpeg->end()) + "\nendstream");
        // The content stream scales the unit-square image to cover the whole page.
        const std::string content = fmt::format("q {:.2f} 0 0 {:.2f} 0 0 cm /Im0 Do Q", w, h);
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    }
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // The byte offset of each object feeds the fixed-width cross-reference table, where entry 0 is
    // the free-list head.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n", i + 1) + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (std::size_t off : offsets) pdf += fmt::format("{:010d} 00000 n \n", off);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

// Two-row Levenshtein distance over code points after all white space is removed. An empty
// expected text gives 0 when the actual text is also empty and 1 otherwise. "ab c" against "abd"
// gives 1 / 3.
double char_error_rate(const std::string& expected, const std::string& actual) {
    auto strip = [](const std::string& s) {
        std::u32string out;
        for (char32_t c : code_points(s))
            if (!is_unicode_whitespace(c)) out += c;
        return out;
    };
    const std::u32string a = strip(expected), b = strip(actual);
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return a.empty() ? (b.empty() ? 0.0 : 1.0) : static_cast<double>(prev[b.size()]) / static_cast<double>(a.size());
}

}  // namespace nimbrel::ocr::testing

#pragma once
// Builders for the documents the tests read: ZIP archives (stored, deflate,
// zstd, with deliberate faults), minimal PDFs, and the Office/ODF/EPUB layouts.
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

struct ZipItem {
    ZipItem(std::string n, std::string d, std::uint16_t m = 8, std::uint16_t f = 0,
            std::optional<std::uint32_t> c = std::nullopt, std::optional<std::uint32_t> size = std::nullopt)
        : name(std::move(n)), data(std::move(d)), method(m), flags(f), crc(c), declared_size(size) {}
    std::string name;
    std::string data;
    std::uint16_t method = 8;  // 0 stored, 8 deflate, 93 zstd, anything else written as stored bytes
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc;            // override the real CRC-32
    std::optional<std::uint32_t> declared_size;  // override the uncompressed size
    std::optional<std::string> raw;              // compressed bytes to store as they are
};

inline void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

inline std::string deflate_raw(const std::string& in, int level = 9) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib");
    std::string out(deflateBound(&zs, in.size()) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline std::string zstd_compress(const std::string& in, int level = 3) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
}

// `mib` MiB of zero bytes as concatenated 1 MiB zstd frames (a few bytes each).
inline std::string zstd_zeros(std::size_t mib) {
    const std::string frame = zstd_compress(std::string(1 << 20, '\0'), 1);
    std::string out;
    for (std::size_t i = 0; i < mib; ++i) out += frame;
    return out;
}

inline std::string make_zip(const std::vector<ZipItem>& items, const std::string& comment = "") {
    std::string out, central;
    for (const auto& it : items) {
        std::string body = it.raw            ? *it.raw
                           : it.method == 8  ? deflate_raw(it.data)
                           : it.method == 93 ? zstd_compress(it.data)
                                             : it.data;
        std::uint32_t crc = it.crc ? *it.crc
                                   : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(it.data.data()),
                                                                      static_cast<uInt>(it.data.size())));
        std::uint32_t size = it.declared_size ? *it.declared_size : static_cast<std::uint32_t>(it.data.size());
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        std::uint16_t version = it.method == 93 ? 63 : 20;
        put32(out, 0x04034b50);
        put16(out, version);
        put16(out, it.flags);
        put16(out, it.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, size);
        put16(out, static_cast<std::uint32_t>(it.name.size()));
        put16(out, 0);
        out += it.name;
        out += body;

        put32(central, 0x02014b50);
        put16(central, version);
        put16(central, version);
        put16(central, it.flags);
        put16(central, it.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(body.size()));
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(it.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += it.name;
    }
    std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    out += comment;
    return out;
}

inline std::string docx(const std::string& body_xml) {
    return make_zip({{"[Content_Types].xml", "<Types/>"},
                     {"word/document.xml",
                      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                      "wordprocessingml/2006/main\"><w:body>" +
                          body_xml + "</w:body></w:document>"}});
}

// A PDF with the given text per page ("\n" starts a new line), Helvetica in WinAnsiEncoding (so Latin-1
// bytes in `pages` show as their characters). Offsets in the xref are exact.
inline std::string make_pdf(const std::vector<std::string>& pages) {
    std::vector<std::string> objects;
    std::string kids;
    const std::size_t first_page = 4;
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // One shown string per line of the page text.
        std::string content;
        if (!pages[i].empty()) {
            content = "BT /F1 12 Tf 14 TL 72 720 Td (";
            for (char c : pages[i]) {
                if (c == '\n') {
                    content += ") Tj T* (";
                    continue;
                }
                if (c == '(' || c == ')' || c == '\\') content += '\\';
                content += c;
            }
            content += ") Tj ET";
        }
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
            ">> /Contents " +
            std::to_string(first_page + 2 * i + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace fixtures

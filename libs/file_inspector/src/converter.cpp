/*
 * Maps a file extension to a document format and sends the bytes to that format's reader. RTF and
 * Compound File Binary documents go straight to their readers. ZIP-based formats are opened once
 * and read through read_each_copy, so each copy of a duplicated entry name is read. PDF, CSV and
 * DOCX are refused with an error naming them as read outside the converter.
 */
#include "nimbrel/file_inspector/converter.hpp"

#include <array>
#include <utility>

#include "nimbrel/base/text.hpp"
#include "readers.hpp"

namespace nimbrel::file_inspector {
namespace {

// Several extensions share one format, so "docm" reads as DOCX and "pps" and "pot" as PPT. The
// lookup compares ASCII case-insensitively, so "XLSB" finds Excel.
constexpr std::array<std::pair<std::string_view, DocumentFormat>, 21> kFormats = {{
    {"pdf", DocumentFormat::Pdf},    {"csv", DocumentFormat::Csv},    {"docx", DocumentFormat::Docx},
    {"docm", DocumentFormat::Docx},  {"doc", DocumentFormat::Doc},    {"odt", DocumentFormat::Odt},
    {"ppt", DocumentFormat::Ppt},    {"pps", DocumentFormat::Ppt},    {"pot", DocumentFormat::Ppt},
    {"pptx", DocumentFormat::Pptx},  {"pptm", DocumentFormat::Pptx},  {"ppsx", DocumentFormat::Pptx},
    {"ppsm", DocumentFormat::Pptx},  {"rtf", DocumentFormat::Rtf},    {"epub", DocumentFormat::Epub},
    {"xls", DocumentFormat::Excel},  {"xlsx", DocumentFormat::Excel}, {"xlsm", DocumentFormat::Excel},
    {"xlsb", DocumentFormat::Excel}, {"ods", DocumentFormat::Ods},    {"odp", DocumentFormat::Odp},
}};

// Compound File Binary: the container of the 97-2003 formats.
bool is_cfb(ByteView b) {
    static constexpr std::uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // Anything shorter than the 8-byte signature is never taken as a compound file.
    return b.size() >= 8 && std::equal(kSig, kSig + 8, b.begin());
}

}  // namespace

std::optional<DocumentFormat> converter_format(std::string_view extension) {
    for (auto& [ext, format] : kFormats)
        if (iequals_ascii(ext, extension)) return format;
    return std::nullopt;
}

Result<std::string> convert_to_markdown(ByteView bytes, DocumentFormat format, const ExtractLimits& limits) {
    switch (format) {
        case DocumentFormat::Doc:
            // Word also saves RTF under this extension.
            if (!is_cfb(bytes) && char_view(bytes).starts_with("{\\rtf")) return readers::rtf(char_view(bytes), limits);
            return readers::compound_document(bytes, format, limits);
        case DocumentFormat::Ppt:
            return readers::compound_document(bytes, format, limits);
        case DocumentFormat::Rtf:
            return readers::rtf(char_view(bytes), limits);
        case DocumentFormat::Pdf:
        case DocumentFormat::Csv:
        case DocumentFormat::Docx:
            return fail("this format is read outside the document converter");
        default:
            break;
    }
    // Excel covers xls, xlsx, xlsm and xlsb, and the choice goes by content: compound-file bytes
    // take the binary reader, and any other bytes are opened as ZIP.
    if (format == DocumentFormat::Excel && is_cfb(bytes)) return readers::compound_document(bytes, format, limits);
    auto zip = ZipArchive::open(bytes, limits);
    if (!zip) return std::unexpected(std::move(zip.error()));
    // The lambda runs once per copy pass over the same archive, and the joined text stays within
    // max_output_bytes.
    return read_each_copy(*zip, limits.max_output_bytes, [&](ZipArchive& z) {
        switch (format) {
            case DocumentFormat::Excel:
                return readers::xlsx(z, limits);
            case DocumentFormat::Pptx:
                return readers::pptx(z, limits);
            case DocumentFormat::Epub:
                return readers::epub(z, limits);
            default:
                // Of the table's formats, only Odt, Ods and Odp fall through to here.
                return readers::odf(z, format, limits);
        }
    });
}

}  // namespace nimbrel::file_inspector

#pragma once
// The office-document converter: renders a document as Markdown. Formats are
// named by file extension; Excel's four extensions share one format, so the
// workbook flavour is told from the bytes.
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace nimbrel::file_inspector {

enum class DocumentFormat : int {
    Pdf,
    Csv,
    Docx,  // known here but read by other readers of extract_text
    Doc,
    Odt,
    Ppt,
    Pptx,
    Rtf,
    Epub,
    Excel,
    Ods,
    Odp,
};

// Case-insensitive; nullopt for an extension the converter does not know.
std::optional<DocumentFormat> converter_format(std::string_view extension);

// May throw on faults inside a parser: callers contain it (extract_text does).
Result<std::string> convert_to_markdown(ByteView bytes, DocumentFormat format, const ExtractLimits& limits = {});

}  // namespace nimbrel::file_inspector

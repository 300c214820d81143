#pragma once
// The converter's per-format readers (internal).
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/converter.hpp"
#include "nimbrel/file_inspector/zip_reader.hpp"

namespace nimbrel::file_inspector::readers {

Result<std::string> xlsx(ZipArchive& zip, const ExtractLimits& limits);
Result<std::string> pptx(ZipArchive& zip, const ExtractLimits& limits);
Result<std::string> odf(ZipArchive& zip, DocumentFormat format, const ExtractLimits& limits);
Result<std::string> epub(ZipArchive& zip, const ExtractLimits& limits);
Result<std::string> rtf(std::string_view bytes, const ExtractLimits& limits);

}  // namespace nimbrel::file_inspector::readers

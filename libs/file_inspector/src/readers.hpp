/*
 * Declares the per-format readers, each of which turns one document format into text within
 * ExtractLimits or returns an error. Archive-based formats read from an open ZipArchive. The
 * 97-2003 readers take an already parsed compound file, while compound_document starts from raw
 * bytes and a DocumentFormat.
 */
#pragma once
// The converter's per-format readers (internal).
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/converter.hpp"
#include "nimbrel/file_inspector/zip_reader.hpp"
#include "ole2.hpp"

namespace nimbrel::file_inspector::readers {

Result<std::string> xlsx(ZipArchive& zip, const ExtractLimits& limits);
Result<std::string> pptx(ZipArchive& zip, const ExtractLimits& limits);
Result<std::string> odf(ZipArchive& zip, DocumentFormat format, const ExtractLimits& limits);
Result<std::string> epub(ZipArchive& zip, const ExtractLimits& limits);
// RTF is the only reader here that is handed the raw bytes directly.
Result<std::string> rtf(std::string_view bytes, const ExtractLimits& limits);

// The 97-2003 formats inside a compound file (Doc, Ppt or Excel).
Result<std::string> compound_document(ByteView bytes, DocumentFormat format, const ExtractLimits& limits);
Result<std::string> doc(const ole2::CompoundFile& cf, const ExtractLimits& limits);
Result<std::string> xls(const ole2::CompoundFile& cf, const ExtractLimits& limits);
Result<std::string> ppt(const ole2::CompoundFile& cf, const ExtractLimits& limits);
Result<std::string> xlsb(ZipArchive& zip, const ExtractLimits& limits);

}  // namespace nimbrel::file_inspector::readers

#pragma once
// The Word main-part scanner: the run texts (w:t elements) of word/document.xml,
// each followed by one space. A deliberately small string scan, not an XML parse.
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace nimbrel::file_inspector {

std::string scan_word_runs(std::string_view document_xml);

// Opens a DOCX/DOCM and scans its main part; failures carry the ZIP reader's message.
Result<std::string> extract_word_text(ByteView bytes, const ExtractLimits& limits = {});

}  // namespace nimbrel::file_inspector

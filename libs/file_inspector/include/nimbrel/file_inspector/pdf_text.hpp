#pragma once
// PDF text through poppler-cpp. Poppler's diagnostics go to our logger (DEBUG,
// target nimbrel_file_inspector), never to standard error; calls are serialised.
#include <string>

#include "nimbrel/base/error.hpp"
#include "nimbrel/file_inspector/extract.hpp"

namespace nimbrel::file_inspector {

// The text of every page in reading order, pages separated by a line feed.
Result<std::string> extract_pdf_text(ByteView pdf, const ExtractLimits& limits = {});

}  // namespace nimbrel::file_inspector

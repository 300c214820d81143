#pragma once
// Scanned-PDF page recognition: pages rendered and handed to the OCR engine
// when the text extractor found almost nothing.
#include <string>

#include "nimbrel/file_inspector/ocr_engine.hpp"

namespace nimbrel::file_inspector {

// The recognised text of the first pages, or `sparse` when that is blank or
// anything fails (failures are logged, never returned).
std::string ocr_scanned_pdf(ByteView pdf, const OcrEngine& engine, std::string sparse);

}  // namespace nimbrel::file_inspector

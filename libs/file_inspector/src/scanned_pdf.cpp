#include "nimbrel/file_inspector/scanned_pdf.hpp"

namespace nimbrel::file_inspector {

// Page rendering arrives with the OCR pipeline; until then the extractor's text stands.
std::string ocr_scanned_pdf(ByteView, const OcrEngine&, std::string sparse) { return sparse; }

}  // namespace nimbrel::file_inspector

// The 97-2003 formats: one compound file, one reader per format.
#include "readers.hpp"

namespace nimbrel::file_inspector::readers {

Result<std::string> compound_document(ByteView bytes, DocumentFormat format, const ExtractLimits& limits) {
    auto cf = ole2::CompoundFile::open(bytes, limits);
    if (!cf) return std::unexpected(std::move(cf.error()));
    // A password-protected Open XML document is a compound file holding the
    // encrypted package, whatever its extension says.
    if (cf->find("EncryptedPackage")) return fail("the document is encrypted (password-protected)");
    switch (format) {
        case DocumentFormat::Doc:
            return doc(*cf, limits);
        case DocumentFormat::Ppt:
            return ppt(*cf, limits);
        case DocumentFormat::Excel:
            return xls(*cf, limits);
        default:
            return fail("this format is not stored in a compound file");
    }
}

}  // namespace nimbrel::file_inspector::readers

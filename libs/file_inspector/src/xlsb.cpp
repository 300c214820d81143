#include "readers.hpp"
namespace nimbrel::file_inspector::readers {
Result<std::string> xlsb(ZipArchive&, const ExtractLimits&) {
    return fail("binary Excel workbooks (xlsb) are not supported");
}
}  // namespace nimbrel::file_inspector::readers

#include "readers.hpp"
namespace nimbrel::file_inspector::readers {
Result<std::string> ppt(const ole2::CompoundFile&, const ExtractLimits&) {
    return fail("PowerPoint 97-2003 presentations are not supported yet");
}
}  // namespace nimbrel::file_inspector::readers

// Every document extractor behind extract_text: the first byte picks the
// file's extension, the rest are its bytes. Text comes out or a failure
// with a message; nothing else.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "nimbrel/file_inspector/extract.hpp"

namespace fi = nimbrel::file_inspector;

namespace {

constexpr std::array<std::string_view, 16> kExtensions = {"pdf", "docx", "xlsx", "pptx", "odt", "ods", "odp",  "epub",
                                                          "rtf", "doc",  "xls",  "ppt",  "csv", "txt", "docm", "xlsb"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string name = "upload." + std::string(kExtensions[data[0] % kExtensions.size()]);
    fi::ExtractOptions options;
    options.limits.max_entry_bytes = 4 << 20;
    options.limits.max_inflated_bytes = 16 << 20;
    options.limits.max_output_bytes = 4 << 20;
    options.limits.max_archive_entries = 4096;
    auto text = fi::extract_text(name, fi::ByteView(data + 1, size - 1), nullptr, options);
    if (!text) (void)text.error().error.size();
    return 0;
}

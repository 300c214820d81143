#pragma once
// The OCR interface: encoded image bytes in, recognised text out. The OCR
// module implements it; extract_text and the scanned-PDF fallback borrow it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel::file_inspector {

// A read-only view of a file's bytes.
using ByteView = std::span<const std::uint8_t>;

inline ByteView byte_view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view char_view(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    // Text recognised in one whole encoded image file (possibly empty), or an
    // error with a message. Called from many threads at once.
    virtual Result<std::string> recognize(ByteView image) const = 0;
};

}  // namespace nimbrel::file_inspector

#pragma once
// Media types, multipart/form-data bodies and the text decoding of form
// fields. Every road that inspects uploads holds the whole body in memory,
// so the parser works on one buffer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::inspection {

// "type/subtype; name=value; ..." with quoted-string values unquoted.
// Type, subtype and parameter names are lower-cased; values kept as given.
struct MediaType {
    std::string type;
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> params;

    std::optional<std::string_view> param(std::string_view name) const;  // ASCII case-insensitive
};
Result<MediaType> parse_media_type(std::string_view text);

// The boundary of a multipart/form-data Content-Type value.
Result<std::string> multipart_boundary(std::string_view content_type);

struct MultipartPart {
    std::string name;  // the form field name ("" when absent)
    // Present for uploaded files: from "filename*" (decoded) when given, else "filename".
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string_view body;  // points into the parsed buffer
    // Set when the part's bytes could not be read whole (the body ended
    // before the part's closing boundary); `body` is then empty.
    std::optional<std::string> body_error;
};

struct MultipartLimits {
    std::size_t max_parts = 10'000;
    std::size_t max_part_header_bytes = 16 * 1024;
};

// Pulls parts one by one from a buffered body.
class MultipartReader {
public:
    MultipartReader(std::string_view body, const std::string& boundary, MultipartLimits limits = {});
    // The next part, nothing after the closing boundary, or a parse error;
    // after an error or the end, every call returns the same.
    Result<std::optional<MultipartPart>> next();

private:
    std::string_view body_;
    std::string delimiter_;  // "--" + boundary
    MultipartLimits limits_;
    std::size_t pos_ = 0;
    std::size_t parts_ = 0;
    bool started_ = false;
    bool finished_ = false;
    std::optional<Error> error_;
};

// The text after the last "." of a file name; a name without "." is its own
// extension, a name ending in "." has the empty one.
std::string_view upload_extension(std::string_view file_name);

// WHATWG "decode": a byte-order mark selects UTF-8, UTF-16LE or UTF-16BE
// (and is dropped); otherwise the encoding named by `label` (a label that is
// not known means UTF-8). Invalid sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view label);

}  // namespace nimbrel::inspection

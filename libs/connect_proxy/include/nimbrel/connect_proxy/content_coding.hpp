#pragma once
// Content codings of relayed bodies (gzip, deflate, br, zstd), undone so the
// detectors read the text and not its compressed bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::connect_proxy {

// The codings named by a Content-Encoding value ("gzip, br"), lower-cased,
// in the order they were applied; "identity" entries are left out.
std::vector<std::string> content_codings(std::string_view content_encoding);

// `body` with every coding undone, last applied first. Fails on an unknown
// coding, on data that does not decode, and when the decoded bytes would
// pass `limit` ("decoded body exceeds the N-byte limit").
Result<std::string> decode_content(std::string_view body, const std::vector<std::string>& codings, std::size_t limit);

}  // namespace nimbrel::connect_proxy

#pragma once
// Reading small files that another program, or another user, may have put
// in a shared directory: the name must be a regular file itself. A symbolic
// link is not followed, and a FIFO or device in its place is refused
// without the open blocking (a FIFO with no writer would hold the reader
// forever).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "nimbrel/base/files.hpp"

namespace nimbrel {

// The whole file when it is a regular file of at most `max_bytes`. Errors as
// read_file_bounded's: ELOOP for a link, EINVAL for anything not regular, 0
// for a file over the bound.
std::expected<std::string, FileReadError> read_regular_file_nofollow(const std::filesystem::path& path,
                                                                     std::size_t max_bytes);

}  // namespace nimbrel

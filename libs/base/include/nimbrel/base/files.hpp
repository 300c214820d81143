#pragma once
// Whole-file writes that other programs can read safely at any moment.
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "nimbrel/base/error.hpp"

namespace nimbrel {

// "<strerror> (os error N)", the form system errors take in our messages.
std::string os_error_text(int errno_value);

// Writes `bytes` to a fresh temporary file beside `path` (created with
// O_EXCL|O_NOFOLLOW, so a planted link is never followed) and renames it
// over `path`: a reader sees the old contents or the new, never a mix. The
// directory must exist. Errors carry the system's text.
Status replace_file_contents(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Creates `path` with `bytes` only if nothing is there (O_EXCL|O_NOFOLLOW,
// so neither a file nor a link in its place is written through), flushed to
// disk. A write that fails part-way removes the incomplete file.
Status create_file_exclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace nimbrel

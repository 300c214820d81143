#pragma once
// Whole-file writes that other programs can read safely at any moment, and
// whole-file reads with a size bound.
#include <sys/types.h>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// Why a bounded read failed: the errno of the open or read, or 0 when the
// file holds more than the bound (or, with `regular_only`, is no regular
// file: then the errno is EINVAL).
struct FileReadError {
    int os_error = 0;
};

// The whole file when it holds at most `max_bytes`; reading stops as soon
// as it has more. `regular_only` opens without blocking and refuses
// anything but a regular file (a FIFO in its place must not hang a reader).
std::expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes,
                                                            bool regular_only = false);

}  // namespace nimbrel

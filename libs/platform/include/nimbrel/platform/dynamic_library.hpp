#pragma once
// Shared libraries loaded at run time (the OCR runtime, the PDF renderer),
// and the search order that finds them: a path variable, then the program's
// own directory, then the system's library search.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

class DynamicLibrary {
public:
    // `path` reaches the loader byte for byte, so a path that is not UTF-8
    // still names its file; a bare file name goes through the system search.
    // The error text is the loader's own.
    static Result<DynamicLibrary> open(const std::string& path);

    DynamicLibrary(DynamicLibrary&&) noexcept = default;
    DynamicLibrary& operator=(DynamicLibrary&&) noexcept = default;
    ~DynamicLibrary() = default;

    // Null when the library has no such symbol.
    void* symbol(const char* name) const;

private:
    struct Closer {
        void operator()(void* handle) const;
    };
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    std::unique_ptr<void, Closer> handle_;
};

// The first explicit candidate of the search order, as raw path bytes:
// `variable_value` when the variable is set (non-null) and valid UTF-8;
// otherwise `file_name` in `exe_dir` when an entry of that name exists there.
// Nothing means: leave it to the system's library search.
std::optional<std::string> explicit_library_path(const char* variable_value,
                                                 const std::optional<std::filesystem::path>& exe_dir,
                                                 std::string_view file_name);

// The running program's directory, when it can be determined.
std::optional<std::filesystem::path> executable_directory();

}  // namespace nimbrel::platform

/*
 * Loads shared libraries with dlopen and looks up their symbols with dlsym; each handle is owned
 * by a unique_ptr whose Closer calls dlclose when the DynamicLibrary is destroyed. It also works
 * out the first explicit path of the search order from a variable's value and the program's
 * directory, taken from /proc/self/exe.
 */
#include "nimbrel/platform/dynamic_library.hpp"

#include <dlfcn.h>

#include "nimbrel/base/text.hpp"

namespace nimbrel::platform {

void DynamicLibrary::Closer::operator()(void* handle) const {
    if (handle) dlclose(handle);
}

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here and not at
    // the first call; RTLD_LOCAL keeps the library's symbols out of the resolution of libraries
    // loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(why ? std::string(why) : "the library could not be loaded");
    }
    return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const {
    // Clears any pending loader error first, so a caller that checks dlerror after a null result
    // sees the error of this lookup.
    dlerror();
    return dlsym(handle_.get(), name);
}

std::optional<std::string> explicit_library_path(const char* variable_value,
                                                 const std::optional<std::filesystem::path>& exe_dir,
                                                 std::string_view file_name) {
    // A set value that is not valid UTF-8 is passed over, and the program's directory is tried
    // instead.
    if (variable_value && is_valid_utf8(variable_value)) return std::string(variable_value);
    if (!exe_dir) return std::nullopt;
    auto candidate = *exe_dir / std::filesystem::path(std::string(file_name));
    std::error_code ec;
    // Any entry counts, as the loader will say why it is no library.
    if (std::filesystem::symlink_status(candidate, ec).type() == std::filesystem::file_type::not_found || ec)
        return std::nullopt;
    return candidate.native();
}

std::optional<std::filesystem::path> executable_directory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

}  // namespace nimbrel::platform

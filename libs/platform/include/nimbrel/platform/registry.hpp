#pragma once
// The registry as the tray uses it: keys under two roots holding typed
// values whose data are the raw bytes Windows would store (strings in
// UTF-16LE with a terminating NUL, DWORDs in 4 bytes).
//
// `Registry` is the narrow interface; `FileRegistry` is this platform's
// store: one small text file per root, rewritten through a temporary file
// and a rename so a reader never sees half a file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

enum class RootKey : std::uint8_t { LocalMachine, CurrentUser };

// Value types by their Windows numbers.
enum : std::uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
    kRegDwordBigEndian = 5,
    kRegMultiSz = 7,
    kRegQword = 11,
};
// The first type number that is not a known type.
inline constexpr std::uint32_t kRegTypeLimit = 12;

enum class KeyAccess : std::uint8_t { Read, SetValue };

struct RegistryValue {
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;
    bool operator==(const RegistryValue&) const = default;
};

// An open key: the root, the path below it and the access it was opened with.
struct RegistryKey {
    RootKey root = RootKey::CurrentUser;
    std::string path;
    KeyAccess access = KeyAccess::Read;
    // The predefined root itself (empty path); closing it does nothing.
    bool predefined() const { return path.empty(); }
};

class Registry {
public:
    virtual ~Registry() = default;
    // Fails when the key does not exist.
    virtual Result<RegistryKey> open_key(RootKey root, std::string_view path, KeyAccess access) = 0;
    // Opens the key, creating it and its missing parents.
    virtual Result<RegistryKey> create_key(RootKey root, std::string_view path, KeyAccess access) = 0;
    // Fails when the value does not exist.
    virtual Result<RegistryValue> query_value(const RegistryKey& key, std::string_view name) = 0;
    // Needs a key opened with KeyAccess::SetValue.
    virtual Status set_value(const RegistryKey& key, std::string_view name, const RegistryValue& value) = 0;
};

// Key paths and value names compare without regard to ASCII case, as on
// Windows. Each root is one file of lines:
//   K <tab> key-path
//   V <tab> key-path <tab> value-name <tab> type <tab> hex-data
// with '%', tab, line ends and other control bytes of paths and names written
// as %XX. A file that does not follow this is refused as a whole: reads fail
// and writes are refused, so nothing in it is lost.
class FileRegistry : public Registry {
public:
    FileRegistry(std::filesystem::path machine_file, std::filesystem::path user_file);
    // Machine root: `registry-machine.txt` in the data directory. User root:
    // `nimbrel/registry-user.txt` under $XDG_CONFIG_HOME, else ~/.config,
    // else the data directory.
    static FileRegistry at_default_locations();

    Result<RegistryKey> open_key(RootKey root, std::string_view path, KeyAccess access) override;
    Result<RegistryKey> create_key(RootKey root, std::string_view path, KeyAccess access) override;
    Result<RegistryValue> query_value(const RegistryKey& key, std::string_view name) override;
    Status set_value(const RegistryKey& key, std::string_view name, const RegistryValue& value) override;

    const std::filesystem::path& file_of(RootKey root) const;

private:
    std::filesystem::path machine_file_;
    std::filesystem::path user_file_;
};

// The operations the tray calls, on any Registry.
Result<RegistryKey> open_registry_key(Registry& reg, RootKey root, std::string_view path, KeyAccess access);
Result<RegistryKey> create_registry_key(Registry& reg, RootKey root, std::string_view path, KeyAccess access);
// The bytes and the type; a type number of 12 or above is an error.
Result<RegistryValue> read_registry_value(Registry& reg, const RegistryKey& key, std::string_view name);
// REG_SZ, REG_EXPAND_SZ (not expanded) and REG_MULTI_SZ: UTF-16LE decoded
// with invalid sequences replaced by U+FFFD, trailing NULs removed, each
// remaining NUL of a REG_MULTI_SZ turned into a line feed.
Result<std::string> read_registry_string(Registry& reg, const RegistryKey& key, std::string_view name);
// REG_DWORD and REG_DWORD_BIG_ENDIAN of exactly 4 bytes.
Result<std::uint32_t> read_registry_dword(Registry& reg, const RegistryKey& key, std::string_view name);
Status write_registry_string(Registry& reg, const RegistryKey& key, std::string_view name, std::string_view text);
Status write_registry_dword(Registry& reg, const RegistryKey& key, std::string_view name, std::uint32_t value);
// Nothing to release for the file store; kept so callers read as on Windows.
void close_registry_key(Registry& reg, const RegistryKey& key);

// Value data as Windows stores it.
RegistryValue registry_string_value(std::string_view utf8, std::uint32_t type = kRegSz);
RegistryValue registry_dword_value(std::uint32_t value);
// The string conversion of read_registry_string on raw data.
Result<std::string> decode_registry_string(const RegistryValue& value);
Result<std::uint32_t> decode_registry_dword(const RegistryValue& value);

}  // namespace nimbrel::platform

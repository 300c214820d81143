/*
 * Keeps two registry roots in text files, each loaded completely into a Hive, a list of key
 * entries with their named values. Every query or change reads its root's file anew, and every
 * change writes the whole file back, so no state is held between calls. The free functions below
 * work on any Registry: they convert UTF-8 strings and DWORDs to and from the bytes Windows
 * stores, and they refuse type numbers of 12 or above.
 */
#include "nimbrel/platform/registry.hpp"
#include "nimbrel/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/paths.hpp"
#include "nimbrel/base/text.hpp"

namespace nimbrel::platform {

namespace fs = std::filesystem;

namespace {

// A registry file holds a handful of settings; anything far larger is not ours.
constexpr std::uintmax_t kFileCap = 4u << 20;

// One key: its full path below the root, and its values in file order, each name appearing once.
struct Entry {
    std::string path;
    std::vector<std::pair<std::string, RegistryValue>> values;
};
using Hive = std::vector<Entry>;

bool same_name(std::string_view a, std::string_view b) { return iequals_ascii(a, b); }

// Linear search without regard to ASCII case, so "Software" finds an entry stored as "SOFTWARE".
Entry* find_key(Hive& hive, std::string_view path) {
    for (auto& e : hive)
        if (same_name(e.path, path)) return &e;
    return nullptr;
}

// Writes '%', DEL and every byte below 0x20 as %XX with uppercase digits; tab 0x09 becomes "%09".
// Bytes of 0x80 and above stay as they are.
std::string escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Refuses raw control bytes, a '%' without two hex digits after it, and a result that is not
// UTF-8. A line ending in "\r" therefore fails here. For example, "a%09b" gives "a", tab, "b".
std::optional<std::string> unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        if (c != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Needs an even count of digits; "0a1B" gives the bytes 0x0A and 0x1B, and an empty field gives no
// bytes.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(s.size() / 2);
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Keeps empty fields, so "K\t" gives two parts, the second empty. There is always at least one
// part.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return parts;
        start = tab + 1;
    }
}

// Blank lines are skipped. A K line whose key is already present adds nothing. A V line needs its
// key on an earlier K line and a name that key does not yet hold. The type is whatever
// parse_env_u64 accepts, as long as it fits in 32 bits. The first bad line fails the whole text.
Result<Hive> parse_hive(std::string_view text) {
    Hive hive;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (line.empty()) continue;
        const auto bad = [&](std::string_view why) {
            return fail("malformed registry file at line " + std::to_string(line_no) + ": " + std::string(why));
        };
        const auto parts = split_tabs(line);
        if (parts[0] == "K" && parts.size() == 2) {
            auto path = unescape(parts[1]);
            if (!path || path->empty()) return bad("bad key path");
            if (!find_key(hive, *path)) hive.push_back({std::move(*path), {}});
        } else if (parts[0] == "V" && parts.size() == 5) {
            auto path = unescape(parts[1]);
            auto name = unescape(parts[2]);
            auto data = unhex(parts[4]);
            const auto type_text = parse_env_u64(parts[3]);
            if (!path || path->empty() || !name || !data || !type_text || *type_text > 0xffffffffu)
                return bad("bad value line");
            Entry* e = find_key(hive, *path);
            if (!e) return bad("value before its key");
            for (const auto& [n, v] : e->values)
                if (same_name(n, *name)) return bad("duplicate value");
            e->values.emplace_back(std::move(*name),
                                   RegistryValue{static_cast<std::uint32_t>(*type_text), std::move(*data)});
        } else {
            return bad("unknown line");
        }
    }
    return hive;
}

// Emits each key's K line before its V lines, which is the order parse_hive requires. Data are
// written in lowercase hex, which hex_digit also accepts.
std::string format_hive(const Hive& hive) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const auto& e : hive) {
        out += "K\t" + escape(e.path) + "\n";
        for (const auto& [name, v] : e.values) {
            out += "V\t" + escape(e.path) + "\t" + escape(name) + "\t" + std::to_string(v.type) + "\t";
            for (const auto b : v.data) {
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            out += '\n';
        }
    }
    return out;
}

// A missing file, or one whose status cannot be read, gives an empty hive. symlink_status does not
// follow links, so a symbolic link is refused as not a regular file. Files over kFileCap (4 MiB)
// are refused before they are read.
Result<Hive> load_hive(const fs::path& file) {
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (ec || status.type() == fs::file_type::not_found) return Hive{};
    if (status.type() != fs::file_type::regular)
        return fail("registry file " + file.string() + " is not a regular file");
    const auto size = fs::file_size(file, ec);
    if (ec) return fail(Error(ec.message()).context("cannot read registry file " + file.string()));
    if (size > kFileCap) return fail("registry file " + file.string() + " is too large");
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
        return fail("cannot read registry file " + file.string());
    return with_context(parse_hive(text), "reading registry file " + file.string());
}

Status store_hive(const fs::path& file, const Hive& hive) {
    std::error_code ec;
    // The error from creating the directory is not checked here.
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    return with_context(replace_file_contents(file, format_hive(hive)), "cannot write registry file " + file.string());
}

// The text Windows gives for a missing key or value.
Error not_found() { return Error("The system cannot find the file specified. (os error 2)"); }

// Code points from U+10000 up become a surrogate pair. For example, U+1F600 less 0x10000 is
// 0xF600, which gives D83D and DE00, stored as the bytes 3D D8 00 DE.
void append_utf16le(std::vector<std::uint8_t>& out, char32_t cp) {
    const auto unit = [&](std::uint16_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xff));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
        unit(static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
        unit(static_cast<std::uint16_t>(cp));
    }
}

}  // namespace

FileRegistry::FileRegistry(fs::path machine_file, fs::path user_file)
    : machine_file_(std::move(machine_file)), user_file_(std::move(user_file)) {}

// A relative or empty XDG_CONFIG_HOME or HOME is passed over, as if unset.
FileRegistry FileRegistry::at_default_locations() {
    fs::path user;
    if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        user = fs::path(*xdg) / "nimbrel" / "registry-user.txt";
    else if (auto home = env_var("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        user = fs::path(*home) / ".config" / "nimbrel" / "registry-user.txt";
    else
        user = data_dir() / "registry-user.txt";
    return FileRegistry(data_dir() / "registry-machine.txt", std::move(user));
}

const fs::path& FileRegistry::file_of(RootKey root) const {
    return root == RootKey::LocalMachine ? machine_file_ : user_file_;
}

// The root itself is opened without reading its file.
Result<RegistryKey> FileRegistry::open_key(RootKey root, std::string_view path, KeyAccess access) {
    RegistryKey key{root, std::string(path), access};
    if (path.empty()) return key;
    auto hive = load_hive(file_of(root));
    if (!hive) return fail(hive.error());
    if (!find_key(*hive, path)) return fail(not_found());
    return key;
}

Result<RegistryKey> FileRegistry::create_key(RootKey root, std::string_view path, KeyAccess access) {
    RegistryKey key{root, std::string(path), access};
    if (path.empty()) return key;
    auto hive = load_hive(file_of(root));
    if (!hive) return fail(hive.error());
    bool changed = false;
    // Every ancestor exists too, as on Windows.
    for (std::size_t cut = 0; cut != std::string_view::npos;) {
        cut = path.find('\\', cut + 1);
        const std::string_view prefix = path.substr(0, cut);
        if (!prefix.empty() && !find_key(*hive, prefix)) {
            hive->push_back({std::string(prefix), {}});
            changed = true;
        }
    }
    if (changed)
        if (auto st = store_hive(file_of(root), *hive); !st) return fail(st.error());
    return key;
}

// The key is looked up again, so a key removed from the file since it was opened gives not found.
// No entry has an empty path, so a root queried itself also gives not found.
Result<RegistryValue> FileRegistry::query_value(const RegistryKey& key, std::string_view name) {
    auto hive = load_hive(file_of(key.root));
    if (!hive) return fail(hive.error());
    Entry* e = find_key(*hive, key.path);
    if (!e) return fail(not_found());
    for (auto& [n, v] : e->values)
        if (same_name(n, name)) return std::move(v);
    return fail(not_found());
}

// The predefined roots take no values here. Replacing a value keeps the name as it was first
// stored, in its original case; only the type and data change.
Status FileRegistry::set_value(const RegistryKey& key, std::string_view name, const RegistryValue& value) {
    if (key.access != KeyAccess::SetValue) return fail("Access is denied. (os error 5)");
    if (key.path.empty()) return fail("Access is denied. (os error 5)");
    auto hive = load_hive(file_of(key.root));
    if (!hive) return fail(hive.error());
    Entry* e = find_key(*hive, key.path);
    if (!e) return fail(not_found());
    bool replaced = false;
    for (auto& [n, v] : e->values)
        if (same_name(n, name)) {
            v = value;
            replaced = true;
        }
    if (!replaced) e->values.emplace_back(std::string(name), value);
    return store_hive(file_of(key.root), *hive);
}

Result<RegistryKey> open_registry_key(Registry& reg, RootKey root, std::string_view path, KeyAccess access) {
    return reg.open_key(root, path, access);
}

Result<RegistryKey> create_registry_key(Registry& reg, RootKey root, std::string_view path, KeyAccess access) {
    return reg.create_key(root, path, access);
}

// Values of unknown type are refused here; query_value itself returns any type.
Result<RegistryValue> read_registry_value(Registry& reg, const RegistryKey& key, std::string_view name) {
    auto v = reg.query_value(key, name);
    if (!v) return v;
    if (v->type >= kRegTypeLimit) return fail("unknown registry value type " + std::to_string(v->type));
    return v;
}

// Appends each code point decoded from the UTF-8 as one or two UTF-16LE units, then two zero bytes
// as the terminating NUL. For example, "A" gives 41 00 00 00, and "" gives 00 00.
RegistryValue registry_string_value(std::string_view utf8, std::uint32_t type) {
    RegistryValue v{type, {}};
    for (std::size_t pos = 0; pos < utf8.size();) append_utf16le(v.data, decode_utf8(utf8, pos));
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

// Little-endian: 0x12345678 gives the bytes 78 56 34 12.
RegistryValue registry_dword_value(std::uint32_t value) {
    return {kRegDword,
            {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
             static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

// Pairs a high surrogate only with a low one that directly follows it; any other surrogate becomes
// U+FFFD. For example, 41 00 00 00 gives "A" followed by NUL, which is then trimmed to "A". A
// REG_MULTI_SZ of "a", NUL, "b", NUL, NUL gives "a\nb".
Result<std::string> decode_registry_string(const RegistryValue& value) {
    if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz)
        return fail("registry value is not a string (type " + std::to_string(value.type) + ")");
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
        units.push_back(static_cast<std::uint16_t>(value.data[i] | (value.data[i + 1] << 8)));
    // A stray odd byte cannot form a unit; it decodes as a replacement.
    const bool odd = value.data.size() % 2 != 0;
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint16_t u = units[i];
        if (u >= 0xd800 && u < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] < 0xe000) {
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u < 0xe000) {
            append_utf8(out, 0xfffd);
        } else {
            append_utf8(out, u);
        }
    }
    if (odd) append_utf8(out, 0xfffd);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    if (value.type == kRegMultiSz)
        for (auto& c : out)
            if (c == '\0') c = '\n';
    return out;
}

// The type alone decides the byte order. For example, the data 01 00 00 00 read as REG_DWORD gives
// 1, and read as REG_DWORD_BIG_ENDIAN gives 0x01000000.
Result<std::uint32_t> decode_registry_dword(const RegistryValue& value) {
    if ((value.type != kRegDword && value.type != kRegDwordBigEndian) || value.data.size() != 4)
        return fail("registry value is not a DWORD");
    const auto& d = value.data;
    if (value.type == kRegDwordBigEndian)
        return std::uint32_t(d[0]) << 24 | std::uint32_t(d[1]) << 16 | std::uint32_t(d[2]) << 8 | d[3];
    return std::uint32_t(d[3]) << 24 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[1]) << 8 | d[0];
}

// An unknown type fails in read_registry_value before the string type is checked.
Result<std::string> read_registry_string(Registry& reg, const RegistryKey& key, std::string_view name) {
    auto v = read_registry_value(reg, key, name);
    if (!v) return fail(v.error());
    return decode_registry_string(*v);
}

Result<std::uint32_t> read_registry_dword(Registry& reg, const RegistryKey& key, std::string_view name) {
    auto v = read_registry_value(reg, key, name);
    if (!v) return fail(v.error());
    return decode_registry_dword(*v);
}

// Always written as REG_SZ with a terminating NUL.
Status write_registry_string(Registry& reg, const RegistryKey& key, std::string_view name, std::string_view text) {
    return reg.set_value(key, name, registry_string_value(text));
}

Status write_registry_dword(Registry& reg, const RegistryKey& key, std::string_view name, std::uint32_t value) {
    return reg.set_value(key, name, registry_dword_value(value));
}

// Keys hold no resources in the file store.
void close_registry_key(Registry&, const RegistryKey&) {}

}  // namespace nimbrel::platform

/*
 * Tests two parts of the platform layer: the file-backed registry and the helpers that decode its
 * values, and the shell helpers that check and open browser URLs and pick console-menu items. Each
 * registry test builds a FileRegistry over two text files in its own scratch directory. Tests that
 * check persistence write through one FileRegistry, let it go out of scope, then read through a
 * fresh one over the same files. The opener tests run a generated shell script in place of the
 * real program and compare the arguments it records.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nimbrel/platform/registry.hpp"
#include "nimbrel/platform/shell.hpp"

namespace nimbrel::platform {
namespace {

namespace fs = std::filesystem;

// Deletes and recreates the directory on every call, so each test starts empty and leftovers from
// an earlier run cannot make a test pass. NIMBREL_TEST_SCRATCH, when set, replaces the base
// directory.
fs::path scratch(const std::string& name) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    fs::path dir = fs::path(base ? base : "/tmp/nimbrel-platform-tests") / "registry-shell" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Later lookups spell this path with different letter case to show that key names compare without
// regard to case.
constexpr std::string_view kUserKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

TEST(FileRegistry, ValuesSurviveAReopenAndNamesIgnoreCase) {
    const auto dir = scratch("roundtrip");
    {
        FileRegistry reg(dir / "m.txt", dir / "u.txt");
        // Before any create, opening the key for reading fails rather than creating it.
        EXPECT_FALSE(reg.open_key(RootKey::CurrentUser, kUserKey, KeyAccess::Read));
        auto key = create_registry_key(reg, RootKey::CurrentUser, kUserKey, KeyAccess::SetValue);
        ASSERT_TRUE(key) << key.error().message();
        // The text holds a tab, a percent sign, a line feed and bytes beyond ASCII, all of which
        // must survive the text file format.
        ASSERT_TRUE(write_registry_string(reg, *key, "ProxyServer", "h\xC3\xA9:1\t%\n\xF0\x9F\x98\x80"));
        ASSERT_TRUE(write_registry_dword(reg, *key, "ProxyEnable", 1));
        ASSERT_TRUE(write_registry_dword(reg, *key, "ProxyEnable", 7));  // replaced, not doubled
    }
    // This is a fresh registry over the same files, so every value read below must have come back
    // from disk.
    FileRegistry reg(dir / "m.txt", dir / "u.txt");
    // Parents exist too, and the other root is untouched.
    EXPECT_TRUE(reg.open_key(RootKey::CurrentUser, "software\\MICROSOFT", KeyAccess::Read));
    EXPECT_FALSE(reg.open_key(RootKey::LocalMachine, kUserKey, KeyAccess::Read));
    auto key = open_registry_key(reg, RootKey::CurrentUser,
                                 "SOFTWARE\\microsoft\\Windows\\CurrentVersion\\Internet Settings", KeyAccess::Read);
    ASSERT_TRUE(key);
    EXPECT_EQ(read_registry_string(reg, *key, "proxyserver").value(), "h\xC3\xA9:1\t%\n\xF0\x9F\x98\x80");
    EXPECT_EQ(read_registry_dword(reg, *key, "ProxyEnable").value(), 7u);
    EXPECT_FALSE(read_registry_string(reg, *key, "ProxyEnable"));  // a DWORD is no string
    EXPECT_FALSE(read_registry_dword(reg, *key, "Missing"));
    // A key opened for reading cannot write.
    EXPECT_FALSE(write_registry_dword(reg, *key, "ProxyEnable", 1));
    // After all the writes, no u.txt.tmp file remains beside the store.
    EXPECT_FALSE(fs::exists(dir / "u.txt.tmp"));
}

TEST(FileRegistry, MalformedFileIsRefusedAndKeptIntact) {
    const auto dir = scratch("malformed");
    // Each entry is a whole file. K lines name a key. V lines give a key, a value name, a type
    // number and hex data. The name-twice case collides because x and X are the same name once
    // case is ignored. The last two entries are a key line with an extra field and a line of
    // unknown kind.
    const char* const bad_files[] = {
        "K\tA\nV\tA\tx\t4\t0100000\n",             // odd hex length
        "K\tA\nV\tA\tx\t-4\t01000000\n",           // bad type
        "K\tA\nV\tA\tx\t4294967296\t01\n",         // type beyond 32 bits
        "K\tA\nV\tB\tx\t4\t01000000\n",            // value before its key
        "K\tA\nV\tA\tx\t4\t01\nV\tA\tX\t4\t02\n",  // the same name twice
        "K\tA\nK\t%G1\n",                          // bad escape
        "K\tA\nK\t\xff\n",                         // not UTF-8
        "K\tA\nK\tB\textra\n",
        "K\tA\nQ\n",
    };
    for (const char* bad : bad_files) {
        SCOPED_TRACE(bad);
        std::ofstream(dir / "u.txt", std::ios::trunc) << bad;
        FileRegistry reg(dir / "m.txt", dir / "u.txt");
        auto open = reg.open_key(RootKey::CurrentUser, "A", KeyAccess::Read);
        ASSERT_FALSE(open);
        // The refusal carries a located message, not just a failure flag.
        EXPECT_NE(open.error().full_text().find("malformed registry file at line "), std::string::npos)
            << open.error().full_text();
        // Creating a key is refused as well, and the next check shows the bad file was not
        // rewritten.
        EXPECT_FALSE(reg.create_key(RootKey::CurrentUser, "C", KeyAccess::SetValue));
        EXPECT_EQ(slurp(dir / "u.txt"), bad);
    }
}

TEST(FileRegistry, NamesWithControlCharactersRoundTrip) {
    const auto dir = scratch("names");
    // Mixes a real tab and line feed with the literal text %0A, so escaping must keep an escaped
    // newline apart from a percent sign that was already in the name.
    const std::string name = "a\tb%0A\nc";
    {
        FileRegistry reg(dir / "m.txt", dir / "u.txt");
        auto key = reg.create_key(RootKey::CurrentUser, "K\\x%y", KeyAccess::SetValue);
        ASSERT_TRUE(key);
        ASSERT_TRUE(write_registry_dword(reg, *key, name, 9));
    }
    FileRegistry reg(dir / "m.txt", dir / "u.txt");
    // Lower and upper case are swapped in both path parts, and the percent sign in the key name is
    // kept as it is.
    auto key = reg.open_key(RootKey::CurrentUser, "k\\X%Y", KeyAccess::Read);
    ASSERT_TRUE(key);
    EXPECT_EQ(read_registry_dword(reg, *key, name).value(), 9u);
}

// g++ 12 misreads the destruction of this table of vectors as a use of uninitialized storage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(RegistryDecoding, StringsAndDwordsAsWindowsStoresThem) {
    struct Case {
        RegistryValue value;
        // nullopt means decoding must fail for that value.
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {{kRegSz, {'a', 0, 'b', 0, 0, 0, 0, 0}}, "ab"},               // trailing NULs removed
        {{kRegExpandSz, {'%', 0, 'X', 0, '%', 0, 0, 0}}, "%X%"},      // not expanded
        {{kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}, "a\nb"},  // inner NUL becomes a line feed
        {{kRegSz, {0x00, 0xd8, 'x', 0}}, "\xEF\xBF\xBDx"},            // lone surrogate replaced
        {{kRegSz, {0x3d, 0xd8, 0x00, 0xde}}, "\xF0\x9F\x98\x80"},     // surrogate pair
        {{kRegBinary, {'a', 0}}, std::nullopt},
        {{kRegDword, {1, 0, 0, 0}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_registry_string(c.value);
        // Converts the result to an optional string so a failed decode compares equal to nullopt.
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.text);
    }
    // Little-endian bytes 1,2,0,0 give 1 + 2·256 = 0x201.
    EXPECT_EQ(decode_registry_dword({kRegDword, {1, 2, 0, 0}}).value(), 0x201u);
    // Big-endian bytes 0,0,2,1 decode to the same 0x201.
    EXPECT_EQ(decode_registry_dword({kRegDwordBigEndian, {0, 0, 2, 1}}).value(), 0x201u);
    EXPECT_FALSE(decode_registry_dword({kRegDword, {1, 0, 0}}));
    // A QWORD is refused even though its value would fit in 32 bits.
    EXPECT_FALSE(decode_registry_dword({kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_FALSE(decode_registry_dword(registry_string_value("1")));
}
#pragma GCC diagnostic pop

TEST(RegistryDecoding, UnknownTypeNumbersAreErrors) {
    const auto dir = scratch("types");
    FileRegistry reg(dir / "m.txt", dir / "u.txt");
    auto key = reg.create_key(RootKey::LocalMachine, "P", KeyAccess::SetValue);
    ASSERT_TRUE(key);
    // The store keeps a type number the decoders do not know and returns it raw from query_value.
    // Only read_registry_value, which interprets the type, rejects it.
    ASSERT_TRUE(reg.set_value(*key, "odd", {12, {1, 0, 0, 0}}));
    EXPECT_TRUE(reg.query_value(*key, "odd"));
    EXPECT_FALSE(read_registry_value(reg, *key, "odd"));
}

TEST(BrowserUrl, OnlyHttpAndHttpsWithAHost) {
    // The accepted URLs include an upper-case scheme and a URL with user info, port, query and
    // fragment.
    for (const char* ok :
         {"http://127.0.0.1:8847/", "https://example.com/dashboard", "HTTPS://h", "http://u@h:1/?a=b#c"})
        EXPECT_TRUE(validate_browser_url(ok)) << ok;
    // The rejected URLs cover other schemes, an empty host (including user info with no host), a
    // space or line feed in the URL, and a leading dash.
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "http://", "https:///x", "http://h/a b",
                            "http://h/\n", "-http://h", "ftp://h", "", "http://u@:1/"})
        EXPECT_FALSE(validate_browser_url(bad)) << bad;
}

TEST(XdgOpener, PassesTheUrlAsOneArgumentWithoutAShell) {
    const auto dir = scratch("xdg");
    const fs::path out = dir / "args";
    const fs::path prog = dir / "fake-open";
    // The script records the argument count and then each argument, each followed by "|". It
    // writes to a .part file and renames it, so the file appears only when complete.
    std::ofstream(prog) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << out.string() << ".part && mv " << out.string()
                        << ".part " << out.string() << "\n";
    fs::permissions(prog, fs::perms::owner_all);
    XdgUrlOpener opener(prog.string());
    // If a shell parsed this URL, the semicolon, ${IFS}, $(id) and quotes would run commands and
    // create the file pwned.
    const std::string url = "https://h/a;touch${IFS}pwned&b=$(id)'\"";
    ASSERT_TRUE(opener.open(url));
    // The program runs detached; wait for its output, boundedly.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // "1|" shows that exactly one argument arrived, and it equals the URL byte for byte.
    EXPECT_EQ(slurp(out), "1|" + url + "|");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    // An invalid URL is refused before any program is started.
    EXPECT_FALSE(opener.open("file:///etc/passwd"));
}

TEST(XdgOpener, MissingProgramIsReported) {
    XdgUrlOpener opener("/nonexistent/nimbrel-open");
    auto r = opener.open("https://h/");
    ASSERT_FALSE(r);
    // The error includes the system's text for a missing executable.
    EXPECT_NE(r.error().full_text().find("No such file"), std::string::npos) << r.error().full_text();
}

TEST(ConsoleMenu, TypedLinesPickEnabledItems) {
    MenuIdSource ids;
    Menu menu(ids);
    const auto status = menu.append("Nimbrel Agent - Status unknown", false);
    menu.append_separator();
    const auto console = menu.append("Open Local Console", true);
    const auto exit = menu.append("Exit", true);
    // Items are numbered from 1 and the separator takes no number: 1 is the status item, 2 the
    // console item, 3 Exit.
    EXPECT_EQ(console_menu_choice(menu, "2\n"), console);
    // A label also selects its item once the surrounding spaces are ignored.
    EXPECT_EQ(console_menu_choice(menu, " Exit "), exit);
    EXPECT_EQ(console_menu_choice(menu, "1"), std::nullopt);  // disabled
    EXPECT_EQ(console_menu_choice(menu, "9"), std::nullopt);
    EXPECT_EQ(console_menu_choice(menu, ""), std::nullopt);
    EXPECT_TRUE(menu.set_text(status, "x"));
    // Identifier 0 is never given to an item.
    EXPECT_FALSE(menu.set_text(0, "x"));  // separators have no identifier
    Menu other(ids);
    // Both menus draw identifiers from the same MenuIdSource, so a second menu does not reuse the
    // first menu's identifiers.
    EXPECT_NE(other.append("Exit", true), exit);  // a new menu has new identifiers
}

}  // namespace
}  // namespace nimbrel::platform

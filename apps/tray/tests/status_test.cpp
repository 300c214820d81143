/*
 * Checks how the tray turns the agent's status file into an AgentState, and how that state and the
 * marker files in a data directory shape the status text, the extension-setup prompt, the menu and
 * the two URLs read from the environment. Each test builds its own DataFiles over a freshly
 * emptied scratch directory, so files one test writes with put never reach another. The argument
 * of AgentState::protected_ is whether the extension was detected, so a status without
 * extension_detected parses as protected_(false).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "nimbrel/tray/status.hpp"
#include "support.hpp"

namespace nimbrel::tray {
namespace {

using namespace testing;

// Parsing is all or nothing: malformed, mistyped, duplicated, incomplete or non-object input gives
// unknown rather than a partial state, while unknown extra members and surrounding whitespace are
// accepted.
TEST(AgentStatusFile, ParsedStrictly) {
    struct Case {
        const char* json;
        AgentState state;
    };
    const Case cases[] = {
        {R"({"protected":true,"updated_at":"2026-12-16T02:03:11+00:00","extension_detected":true})",
         AgentState::protected_(true)},
        // Hours old still counts: the tray does not judge the age.
        {R"({"protected":true,"updated_at":"2001-01-01T00:00:00+00:00"})", AgentState::protected_(false)},
        {" \n{\"updated_at\":\"x\",\"protected\":false,\"extension_detected\":true,\"other\":[1,{}]}\r\n\t",
         AgentState::not_running()},
        {R"({"protected":true})", AgentState::unknown()},                     // updated_at required
        {R"({"updated_at":"x"})", AgentState::unknown()},                     // protected required
        {R"({"protected":"true","updated_at":"x"})", AgentState::unknown()},  // wrong type
        {R"({"protected":1,"updated_at":"x"})", AgentState::unknown()},
        {R"({"protected":true,"updated_at":5})", AgentState::unknown()},
        {R"({"protected":true,"updated_at":"x","extension_detected":null})", AgentState::unknown()},
        {R"({"protected":true,"updated_at":"x","protected":false})", AgentState::unknown()},  // duplicate member
        {R"({"protected":true,"updated_at":"x"} {})", AgentState::unknown()},                 // trailing value
        {R"({"protected":true,"updated_at":"x")", AgentState::unknown()},  // cut short (a write in progress)
        {R"([{"protected":true,"updated_at":"x"}])", AgentState::unknown()},
        {"", AgentState::unknown()},
        {"{\"protected\":true,\"updated_at\":\"\xff\"}", AgentState::unknown()},  // not UTF-8
    };
    // The JSON text is streamed with each failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(parse_agent_status(c.json), c.state) << c.json;
}

// read_agent_status gives unknown whenever the path is not a small regular file it can open
// directly; only the second check, a small valid file, gives a known state.
TEST(AgentStatusFile, MissingOversizedOrNotAFileIsUnknown) {
    const fs::path dir = scratch_dir("status-file");
    const DataFiles files{dir};
    EXPECT_EQ(read_agent_status(files), AgentState::unknown());
    put(files.status(), R"({"protected":true,"updated_at":"x"})");
    EXPECT_EQ(read_agent_status(files), AgentState::protected_(false));
    // A 70 KiB value pushes the file past the reader's size limit, so JSON that would otherwise be
    // valid reads as unknown.
    put(files.status(), R"({"protected":true,"updated_at":")" + std::string(70 * 1024, 'a') + "\"}");
    EXPECT_EQ(read_agent_status(files), AgentState::unknown());
    fs::remove(files.status());
    fs::create_directories(files.status());
    EXPECT_EQ(read_agent_status(files), AgentState::unknown());
    // A link to a good status is not followed; a FIFO is refused without waiting for a writer.
    fs::remove_all(files.status());
    put(dir / "elsewhere.json", R"({"protected":true,"updated_at":"x"})");
    fs::create_symlink(dir / "elsewhere.json", files.status());
    EXPECT_EQ(read_agent_status(files), AgentState::unknown());
    fs::remove(files.status());
    // Nothing ever opens this FIFO for writing, so a blocking open would hang the test; reaching
    // the next expectation shows the open does not wait.
    ASSERT_EQ(::mkfifo(files.status().c_str(), 0600), 0);
    EXPECT_EQ(read_agent_status(files), AgentState::unknown());
}

// The extension suffix appears only once the root certificate file exists; without it a protected
// state reads plain Protected whatever the extension flag, and not running never gets the suffix,
// even with the certificate present.
TEST(StatusText, ByStateAndRootCertificate) {
    const fs::path dir = scratch_dir("status-text");
    const DataFiles files{dir};
    EXPECT_EQ(status_text(AgentState::unknown(), files), "Nimbrel Agent - Status unknown");
    EXPECT_EQ(status_text(AgentState::not_running(), files), "Nimbrel Agent - Not running");
    EXPECT_EQ(status_text(AgentState::protected_(true), files), "Nimbrel Agent - Protected");
    put(files.root_ca(), "pem");
    EXPECT_EQ(status_text(AgentState::protected_(true), files),
              "Nimbrel Agent - Protected \xC2\xB7 Extension: detected");
    EXPECT_EQ(status_text(AgentState::protected_(false), files),
              "Nimbrel Agent - Protected \xC2\xB7 Extension: not detected");
    EXPECT_EQ(status_text(AgentState::not_running(), files), "Nimbrel Agent - Not running");
}

// Setup is wanted only when both the root certificate and the manual-install marker exist and the
// state is anything other than protected with the extension detected; the marker may be empty,
// because only its presence counts.
TEST(ExtensionSetup, NeedsRootCertificateMarkerAndNoDetectedExtension) {
    const fs::path dir = scratch_dir("setup");
    const DataFiles files{dir};
    put(files.manual_install_needed(), "");
    EXPECT_FALSE(needs_extension_setup(AgentState::unknown(), files));  // no root certificate
    put(files.root_ca(), "pem");
    EXPECT_TRUE(needs_extension_setup(AgentState::unknown(), files));
    EXPECT_TRUE(needs_extension_setup(AgentState::not_running(), files));
    EXPECT_TRUE(needs_extension_setup(AgentState::protected_(false), files));
    EXPECT_FALSE(needs_extension_setup(AgentState::protected_(true), files));
    fs::remove(files.manual_install_needed());
    EXPECT_FALSE(needs_extension_setup(AgentState::unknown(), files));
}

// ids is shared by both builds, so the second menu gets new identifiers, and an identifier from
// the first menu finds nothing in the second.
TEST(Menu, ItemsInOrderWithFreshIdentifiers) {
    const fs::path dir = scratch_dir("menu");
    const DataFiles files{dir};
    platform::MenuIdSource ids;
    const TrayMenu a = build_menu(AgentState::not_running(), files, ids);
    std::vector<std::string> texts;
    for (const auto& item : a.menu.items())
        texts.push_back(item.separator ? "-" : item.text + (item.enabled ? "" : " (off)"));
    EXPECT_EQ(texts, (std::vector<std::string>{"Nimbrel Agent - Not running (off)", "-", "Open Local Console",
                                               "Open Dashboard", "-", "Exit"}));
    put(files.root_ca(), "pem");
    put(files.manual_install_needed(), "");
    const TrayMenu b = build_menu(AgentState::not_running(), files, ids);
    // With both setup files present and no detected extension, the item that console_item names
    // shows the setup prompt instead of Open Local Console.
    EXPECT_EQ(b.menu.find(b.console_item)->text, "\xE2\x9A\xA0 Finish setup: install browser extension");
    EXPECT_NE(a.exit_item, b.exit_item);
    EXPECT_EQ(b.menu.find(a.exit_item), nullptr);
}

TEST(Urls, LocalConsole) {
    const struct {
        std::optional<std::string> bind;
        const char* url;
    } cases[] = {
        {std::nullopt, "http://127.0.0.1:8847/"},
        {"0.0.0.0:9000", "http://127.0.0.1:9000/"},
        {"  127.0.0.1:9001\n", "http://127.0.0.1:9001/"},
        {"[::1]:9002", "http://[::1]:9002/"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty environment, so no variable from the test process leaks
        // in.
        EnvSnapshot env = EnvSnapshot::from({});
        if (c.bind) env.set("NIMBREL_LOCAL_API_BIND_ADDR", *c.bind);
        EXPECT_EQ(local_console_url(env), c.url);
    }
}

TEST(Urls, Dashboard) {
    const auto url = [](std::map<std::string, std::string> vars) {
        return dashboard_url(EnvSnapshot::from(std::move(vars)));
    };
    EXPECT_EQ(
        url({{"NIMBREL_DASHBOARD_URL", "https://d.example/x"}, {"NIMBREL_CONTROL_PLANE_URL", "https://c.example"}}),
        "https://d.example/x");
    // A dashboard URL that is not https is ignored; the control-plane URL then gives the base,
    // with its trailing slashes stripped before /dashboard is appended.
    EXPECT_EQ(
        url({{"NIMBREL_DASHBOARD_URL", "ftp://d.example"}, {"NIMBREL_CONTROL_PLANE_URL", "https://c.example///"}}),
        "https://c.example/dashboard");
    // The scheme check is case-sensitive: HTTPS in capitals is rejected, and the built-in URL is
    // used just as when nothing is set.
    EXPECT_EQ(url({{"NIMBREL_CONTROL_PLANE_URL", "HTTPS://c.example"}}), std::string(builtin_dashboard_url()));
    EXPECT_EQ(url({}), std::string(builtin_dashboard_url()));
    EXPECT_TRUE(builtin_dashboard_url().starts_with("https://"));
    EXPECT_TRUE(builtin_dashboard_url().ends_with("/dashboard"));
}

}  // namespace
}  // namespace nimbrel::tray

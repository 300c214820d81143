/*
 * Exercises the tray event loop and the whole program against fakes. LoopFixture repeats the
 * program's startup steps by hand, then feeds handle_tray_event one event at a time using a fake
 * clock. ProgramFixture runs run_tray with a fake registry, message box, opener and icon factory.
 * Time moves only when a test advances clock.now, so refresh boundaries can be hit to the
 * millisecond. Further tests check the bundled icon image and run the built executable with menu
 * answers piped on standard input.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "nimbrel/platform/registry.hpp"
#include "nimbrel/tray/entry.hpp"
#include "nimbrel/tray/loop.hpp"
#include "support.hpp"

namespace nimbrel::tray {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// This record reads as protected with the extension detected. With a root CA and the
// manual-install marker present, it is the state that turns the setup label back into the console
// label.
constexpr const char* kProtectedWithExtension = R"({"protected":true,"updated_at":"x","extension_detected":true})";

// Members are initialised in declaration order: ids comes before state because state's placeholder
// menu draws on it. ctx's file callback captures this, so the loop rereads the same scratch
// directory on every refresh.
struct LoopFixture {
    fs::path dir;
    DataFiles files;
    FakeSteadyClock clock;
    FakeOpener opener;
    platform::MenuIdSource ids;
    TrayLoopState state;
    FakeTrayIcon* icon = nullptr;
    TrayContext ctx;

    explicit LoopFixture(const std::string& name, EnvSnapshot env = EnvSnapshot::from({}))
        : dir(scratch_dir(name)),
          files{dir},
          state{TrayMenu{platform::Menu(ids)}, nullptr},
          ctx{opener, ids, std::move(env), [this] { return files; }} {}

    // The start of the loop as the program does it.
    void start() {
        const AgentState agent = read_agent_status(files);
        state.menu = build_menu(agent, files, ids);
        state.needs_setup = needs_extension_setup(agent, files);
        // The fake icon starts with no tooltip, so any tooltip it later records comes from the
        // loop's refresh.
        auto owned = std::make_unique<FakeTrayIcon>(state.menu.menu);
        owned->clock = &clock;
        icon = owned.get();
        state.icon = std::move(owned);
        // Setting last_refresh one full period back makes the very first event refresh at once,
        // before any time passes.
        state.last_refresh = clock.now - kRefreshPeriod;
    }
    LoopControl event() {
        LoopControl control;
        handle_tray_event(state, ctx, control, clock.now);
        return control;
    }
    // The label is looked up through the current console id, which changes whenever the menu is
    // rebuilt.
    std::string console_label() const { return state.menu.menu.find(state.menu.console_item)->text; }
};

// The first event refreshes right away and asks to be woken 250 ms later. After that, a refresh
// needs two full seconds: at 1999 ms nothing happens, and at 2000 ms the tooltip is set again.
TEST(TrayLoop, RefreshesEveryTwoWholeSecondsAndWakesEveryQuarter) {
    LoopFixture f("loop-timing");
    f.start();
    auto c = f.event();
    EXPECT_EQ(c.wake_at, f.clock.now + 250ms);
    EXPECT_FALSE(c.exit_code);
    ASSERT_EQ(f.icon->tooltips, (std::vector<std::string>{"Nimbrel Agent - Status unknown"}));
    EXPECT_EQ(f.icon->menu.find(f.state.menu.status_item)->text, "Nimbrel Agent - Status unknown");

    put(f.files.status(), R"({"protected":false,"updated_at":"x"})");
    f.clock.now += 1999ms;
    f.event();
    EXPECT_EQ(f.icon->tooltips.size(), 1u);  // 1.999 s are one whole second
    f.clock.now += 1ms;
    f.event();
    ASSERT_EQ(f.icon->tooltips.size(), 2u);
    EXPECT_EQ(f.icon->tooltips.back(), "Nimbrel Agent - Not running");
    EXPECT_EQ(f.icon->menu.find(f.state.menu.status_item)->text, "Nimbrel Agent - Not running");
    // The same text is set again at the next refresh, changed or not.
    f.clock.now += 2s;
    // The fake reports failure, yet the attempt is still recorded. The count of 3 shows the loop
    // keeps refreshing after a failed tooltip.
    f.icon->tooltip_fails = true;
    f.event();
    EXPECT_EQ(f.icon->tooltips.size(), 3u);
}

TEST(TrayLoop, MenuIsRebuiltOnlyWhenTheSetupLabelChanges) {
    LoopFixture f("loop-setup");
    // A root CA together with the manual-install marker makes needs_extension_setup true in every
    // state except protected-with-extension.
    put(f.files.root_ca(), "pem");
    put(f.files.manual_install_needed(), "");
    f.start();
    EXPECT_EQ(f.console_label(), std::string(kSetupLabel));
    const auto old_console = f.state.menu.console_item;
    const auto old_exit = f.state.menu.exit_item;

    // Protected without the extension still needs setup. The status text changes, but the menu is
    // not rebuilt and the console id is unchanged.
    put(f.files.status(), R"({"protected":true,"updated_at":"x"})");
    f.event();
    EXPECT_EQ(f.state.menu.console_item, old_console);  // status changed, label did not
    EXPECT_EQ(f.icon->tooltips.back(), "Nimbrel Agent - Protected \xC2\xB7 Extension: not detected");

    // Once the extension is detected, setup is no longer needed. The menu is rebuilt with new ids
    // and handed to the icon: index 2 of item_texts is the console entry, after status and a
    // separator.
    put(f.files.status(), kProtectedWithExtension);
    f.clock.now += 2s;
    f.event();
    EXPECT_EQ(f.console_label(), std::string(kConsoleLabel));
    EXPECT_NE(f.state.menu.console_item, old_console);
    EXPECT_EQ(f.icon->item_texts()[2], std::string(kConsoleLabel));
    EXPECT_EQ(f.icon->menu.find(f.state.menu.status_item)->text,
              "Nimbrel Agent - Protected \xC2\xB7 Extension: detected");

    // Clicks from the replaced menu are passed over.
    f.icon->raw_clicks = {old_console, old_exit};
    EXPECT_FALSE(f.event().exit_code);
    EXPECT_FALSE(f.event().exit_code);
    EXPECT_TRUE(f.opener.opened.empty());
    EXPECT_FALSE(f.icon->removed);
}

TEST(TrayLoop, ClicksOpenConsoleAndDashboardAndExit) {
    EnvSnapshot env = EnvSnapshot::from(
        {{"NIMBREL_LOCAL_API_BIND_ADDR", "0.0.0.0:9000"}, {"NIMBREL_CONTROL_PLANE_URL", "https://cp.example//"}});
    LoopFixture f("loop-clicks", env);
    put(f.files.root_ca(), "pem");
    put(f.files.manual_install_needed(), "");
    f.start();
    f.opener.fail_all = true;  // a browser that does not start changes nothing
    // Each event consumes one click. The status item is disabled and opens nothing, so exactly two
    // URLs are expected even though the opener fails every time.
    f.icon->raw_clicks = {f.state.menu.console_item, f.state.menu.dashboard_item, f.state.menu.status_item};
    f.event();
    f.event();
    f.event();
    EXPECT_EQ(f.opener.opened, (std::vector<std::string>{"http://127.0.0.1:9000/", "https://cp.example/dashboard"}));
    // Both console labels open the console.
    put(f.files.status(), kProtectedWithExtension);
    f.clock.now += 2s;
    // This refresh swaps the setup label for the console label. The click that follows uses the
    // new console id and still opens the same console URL.
    f.event();
    f.icon->raw_clicks = {f.state.menu.console_item, f.state.menu.exit_item};
    f.event();
    EXPECT_EQ(f.opener.opened.back(), "http://127.0.0.1:9000/");
    // Taking the exit click returns exit code 0 and removes the icon in the same event.
    const auto c = f.event();
    EXPECT_EQ(c.exit_code, 0);
    EXPECT_TRUE(f.icon->removed);
}

// Hands the program an icon whose record outlives the program's run.
struct BorrowedIcon : platform::TrayIcon {
    FakeTrayIcon& icon;
    explicit BorrowedIcon(FakeTrayIcon& i) : icon(i) {}
    void set_menu(const platform::Menu& m) override { icon.set_menu(m); }
    Status set_tooltip(std::string_view t) override { return icon.set_tooltip(t); }
    std::optional<platform::MenuItemId> take_click() override { return icon.take_click(); }
    void wait_event(SteadyTime d) override { icon.wait_event(d); }
    void remove() override { icon.remove(); }
};

// Data files live under dir/data. The registry is backed by two text files in dir, so the test can
// read the user store back directly.
struct ProgramFixture {
    fs::path dir;
    DataFiles files;
    platform::FileRegistry registry;
    FakeInternetOptions inet;
    FakeMessageBox box;
    FakeOpener opener;
    FakeSteadyClock clock;
    std::unique_ptr<FakeTrayIcon> icon;
    std::deque<FakeTrayIcon::Script> script;
    bool icon_fails = false;

    explicit ProgramFixture(const std::string& name)
        : dir(scratch_dir(name)), files{dir / "data"}, registry(dir / "machine.txt", dir / "user.txt") {}

    // The icon factory fails when icon_fails is set. Otherwise it checks the image is 32 pixels
    // wide, builds the fake from the menu and script, and records the creation tooltip as the
    // first entry. clock.fn() gives run_tray the same fake time the icon advances.
    int run() {
        TrayDeps deps{registry,
                      inet,
                      box,
                      opener,
                      [this](const platform::Menu& menu, std::string_view tooltip,
                             const platform::RgbaImage& image) -> Result<std::unique_ptr<platform::TrayIcon>> {
                          if (icon_fails) return fail("no notification area");
                          EXPECT_EQ(image.width, 32u);
                          icon = std::make_unique<FakeTrayIcon>(menu);
                          icon->clock = &clock;
                          icon->script = script;
                          icon->tooltips.emplace_back(tooltip);
                          return std::unique_ptr<platform::TrayIcon>(std::make_unique<BorrowedIcon>(*icon));
                      },
                      EnvSnapshot::from({}),
                      clock.fn(),
                      [this] { return files; }};
        return run_tray(deps);
    }
};

TEST(TrayProgram, StartSetsTheProxyShowsTheNoticeAndRunsUntilExit) {
    ProgramFixture p("program-run");
    put(p.files.root_ca(), "pem");
    put(p.files.status(), kProtectedWithExtension);
    // The exit entry carries 20, matching the 20 wakeups asserted below. At 250 ms each, those
    // wakeups are the 5 s the tooltip count relies on: one tooltip at creation, one at the first
    // event, then one each at 2 s and 4 s.
    p.script = {{1, "Open Dashboard"}, {20, "Exit"}};
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(p.box.shown.size(), 1u);
    // With a root CA present, the proxy is configured. The two option codes go out in this order,
    // and ProxyServer is written to the user store. The notice is shown once because no marker
    // exists yet.
    EXPECT_EQ(p.inet.options, (std::vector<std::uint32_t>{39, 37}));
    EXPECT_NE(slurp(p.dir / "user.txt").find("ProxyServer"), std::string::npos);
    ASSERT_NE(p.icon, nullptr);
    EXPECT_TRUE(p.icon->removed);
    // No dashboard variables are set, so the click opens the built-in URL.
    EXPECT_EQ(p.opener.opened, (std::vector<std::string>{std::string(builtin_dashboard_url())}));
    // The creation tooltip, the refresh at the first event, then one every 2 s of the 5 s run.
    EXPECT_EQ(p.icon->tooltips.size(), 4u);
    EXPECT_EQ(p.icon->tooltips.front(), "Nimbrel Agent - Protected \xC2\xB7 Extension: detected");
    EXPECT_EQ(p.icon->wakeups, 20);
}

TEST(TrayProgram, WithoutRootCertificateTheProxyIsLeftAlone) {
    ProgramFixture p("program-no-ca");
    // Exit is answered at once. Without a root CA, the user store file is never created and no
    // option codes are sent, but the notice is still shown and its marker written.
    p.script = {{0, "Exit"}};
    EXPECT_EQ(p.run(), 0);
    EXPECT_FALSE(fs::exists(p.dir / "user.txt"));
    EXPECT_TRUE(p.inet.options.empty());
    EXPECT_EQ(p.box.shown.size(), 1u);
    EXPECT_TRUE(fs::exists(p.files.onboarding_marker()));
}

TEST(TrayProgram, IconFailureEndsTheProgram) {
    ProgramFixture p("program-icon");
    p.icon_fails = true;
    // When the icon cannot be created, run_tray returns 1 without entering the loop.
    EXPECT_EQ(p.run(), 1);
}

TEST(TrayIcon, IsANavySquareWithAShieldAndCheck) {
    // Pixels are RGBA rows of 32. The pixel at (16, 8) starts at byte (8 * 32 + 16) * 4 = 1088.
    const auto image = load_tray_icon();
    ASSERT_EQ(image.pixels.size(), 32u * 32u * 4u);
    const auto at = [&](int x, int y) {
        const auto* p = &image.pixels[(y * 32 + x) * 4];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(0, 0), (std::array<int, 4>{0x0f, 0x17, 0x2a, 0xff}));
    EXPECT_EQ(at(16, 8), (std::array<int, 4>{0x63, 0x66, 0xf1, 0xff}));
    EXPECT_EQ(at(14, 19), (std::array<int, 4>{0xe0, 0xe7, 0xff, 0xff}));
}

// The program itself on the console: the menu is answered on standard input.
TEST(TrayExecutable, ExitChosenOnStandardInput) {
    const fs::path dir = scratch_dir("exe");
    put(dir / "Nimbrel" / "nimbrel-root-ca.pem", "pem");
    // Standard input answers "9", which is rejected, and then "4", after which the run is expected
    // to end with status 0. The environment points the data, config and state directories into the
    // scratch directory. timeout bounds a hang at 20 s, and all output goes to out.txt.
    const std::string cmd = "printf '9\\n4\\n' | env ProgramData='" + dir.string() + "' XDG_CONFIG_HOME='" +
                            (dir / "xdg").string() + "' XDG_STATE_HOME='" + (dir / "state").string() +
                            "' NIMBREL_LOG=info NO_COLOR=1 timeout 20 '" NIMBREL_TRAY_EXE "' > '" +
                            (dir / "out.txt").string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    // WEXITSTATUS is meaningful only after a normal exit, so an exit by signal fails here first.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << slurp(dir / "out.txt");
    const std::string out = slurp(dir / "out.txt");
    EXPECT_NE(out.find("no such menu item: 9"), std::string::npos) << out;
    // No status file was written, so the printed status is unknown.
    EXPECT_NE(out.find("Nimbrel Agent - Status unknown"), std::string::npos) << out;
    // In the user's own state directory, which the user can always write.
    EXPECT_EQ(slurp(dir / "state" / "nimbrel" / "tray-onboarded.marker"), "shown");
    // The marker must not appear in the data directory, even though the root CA placed there makes
    // that directory exist.
    EXPECT_FALSE(fs::exists(dir / "Nimbrel" / "tray-onboarded.marker"));
    // The file registry's user store lives under the config directory. It contains ProxyServer
    // because the root CA placed in the data directory turns proxy setup on.
    EXPECT_NE(slurp(dir / "xdg" / "nimbrel" / "registry-user.txt").find("ProxyServer"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::tray

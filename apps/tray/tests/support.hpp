/*
 * Shared tray-test helpers: a per-name scratch directory, whole-file read and write, and fakes of
 * the platform interfaces that record each call instead of touching the desktop. The fakes that
 * return Status succeed unless a flag such as fail_all or tooltip_fails is set, and they record
 * the call either way. FakeTrayIcon and FakeSteadyClock work as a pair: wait_event counts wake-ups
 * and jumps the clock to the deadline, and take_click releases scripted clicks by that count, so a
 * loop under test runs without real waiting.
 */
#pragma once
// Fakes of the desktop facilities and a per-test data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nimbrel/platform/inet_options.hpp"
#include "nimbrel/platform/shell.hpp"
#include "nimbrel/tray/loop.hpp"
#include "nimbrel/tray/startup.hpp"

namespace nimbrel::tray::testing {

namespace fs = std::filesystem;

// The directory is emptied first, so leftovers from an earlier run never show;
// NIMBREL_TEST_SCRATCH replaces the base under which each name becomes a subdirectory.
inline fs::path scratch_dir(const std::string& name) {
    const char* base = std::getenv("NIMBREL_TEST_SCRATCH");
    fs::path dir = fs::path(base ? base : "/tmp/nimbrel-tray-tests") / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A missing file reads as an empty string rather than an error, which the polling in wait_for_text
// relies on.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent directories are created and any existing file is truncated; the temporary stream is
// flushed and closed at the end of the statement.
inline void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

struct FakeMessageBox : platform::MessageBox {
    struct Shown {
        std::string caption, text;
        platform::MessageBoxIcon icon;
    };
    std::vector<Shown> shown;
    void show(std::string_view caption, std::string_view text, platform::MessageBoxIcon icon) override {
        shown.push_back({std::string(caption), std::string(text), icon});
    }
};

struct FakeInternetOptions : platform::InternetOptions {
    std::vector<std::uint32_t> options;
    // Each option is recorded and the call always succeeds.
    Status set_option(std::uint32_t option) override {
        options.push_back(option);
        return {};
    }
};

struct FakeOpener : platform::UrlOpener {
    std::vector<std::string> opened;
    bool fail_all = false;
    // The URL is recorded before fail_all is checked, so failed attempts are counted too.
    Status open(std::string_view url) override {
        opened.emplace_back(url);
        if (fail_all) return fail("no browser");
        return {};
    }
};

// A steady clock that only moves when told.
struct FakeSteadyClock {
    // Starts an hour past SteadyTime's zero point; during a loop, FakeTrayIcon::wait_event is what
    // moves it.
    SteadyTime now = SteadyTime{} + std::chrono::hours(1);
    SteadyClock fn() {
        // The returned function captures this, so the FakeSteadyClock must outlive every user of
        // it.
        return [this] { return now; };
    }
};

// The icon: clicks are scripted by item text ("Exit"), each taken at the
// wake-up numbered `at_wakeup`; every wait jumps the clock to its deadline.
struct FakeTrayIcon : platform::TrayIcon {
    struct Script {
        int at_wakeup;
        std::string item_text;
    };
    // When null, waits leave time alone.
    FakeSteadyClock* clock = nullptr;
    std::deque<Script> script;
    std::vector<platform::MenuItemId> raw_clicks;  // taken before the script
    platform::Menu menu;
    // Counts set_menu calls, so a test can see how often the menu was replaced.
    int menus_given = 0;
    std::vector<std::string> tooltips;
    bool tooltip_fails = false;
    bool removed = false;
    int wakeups = 0;

    explicit FakeTrayIcon(const platform::Menu& m) : menu(m) {}

    void set_menu(const platform::Menu& m) override {
        menu = m;
        ++menus_given;
    }
    Status set_tooltip(std::string_view text) override {
        tooltips.emplace_back(text);
        if (tooltip_fails) return fail("tooltip refused");
        return {};
    }
    // Raw identifiers come first, in FIFO order; the script is consulted only when none remain,
    // one entry per call.
    std::optional<platform::MenuItemId> take_click() override {
        if (!raw_clicks.empty()) {
            const auto id = raw_clicks.front();
            raw_clicks.erase(raw_clicks.begin());
            return id;
        }
        // An entry is held until at least at_wakeup waits have happened: with at_wakeup 2 it is
        // first returned after the second wait_event, and with 0 it is returned before any wait.
        if (script.empty() || script.front().at_wakeup > wakeups) return std::nullopt;
        const std::string text = script.front().item_text;
        script.pop_front();
        // The text is matched against the menu last given to set_menu, so a script must name items
        // as they read at that moment; an unknown text fails the test and yields no click.
        for (const auto& item : menu.items())
            if (!item.separator && item.text == text) return item.id;
        ADD_FAILURE() << "no menu item " << text;
        return std::nullopt;
    }
    void wait_event(SteadyTime deadline) override {
        ++wakeups;
        // The clock only jumps forward; a deadline already past leaves it as it is.
        if (clock && deadline > clock->now) clock->now = deadline;
        // A loop that never ends is a failure, not a hang.
        if (wakeups > 100000) throw std::runtime_error("tray loop did not end");
    }
    void remove() override { removed = true; }

    std::vector<std::string> item_texts() const {
        std::vector<std::string> out;
        for (const auto& item : menu.items()) out.push_back(item.separator ? "-" : item.text);
        return out;
    }
};

}  // namespace nimbrel::tray::testing

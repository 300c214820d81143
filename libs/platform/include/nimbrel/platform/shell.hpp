#pragma once
// The desktop shell as the tray uses it: opening a URL in the default
// browser, a modal message box, and a notification-area icon with a popup
// menu. Each is an interface; this platform's implementations open URLs
// with xdg-open and put the message box, the icon and its menu on the
// console (menu clicks are typed on standard input).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/base/error.hpp"

namespace nimbrel::platform {

// Only absolute http and https URLs with a host, no white space or control
// characters, at most 8 KiB: anything else is refused before a program sees it.
Status validate_browser_url(std::string_view url);

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Starts the browser without waiting for it.
    virtual Status open(std::string_view url) = 0;
};

// Runs `program url` (an argument vector, no shell) detached from this
// process, so nothing is left to reap. A program that cannot be started is
// reported; what it does afterwards is not waited for.
class XdgUrlOpener : public UrlOpener {
public:
    explicit XdgUrlOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    Status open(std::string_view url) override;

private:
    std::string program_;
};

enum class MessageBoxIcon : std::uint8_t { Information, Warning, Error };

class MessageBox {
public:
    virtual ~MessageBox() = default;
    // Returns when the user has closed the box.
    virtual void show(std::string_view caption, std::string_view text, MessageBoxIcon icon) = 0;
};

// Writes the box to the log (target "nimbrel_platform") and returns at once:
// there is no desktop to hold it open.
class LogMessageBox : public MessageBox {
public:
    void show(std::string_view caption, std::string_view text, MessageBoxIcon icon) override;
};

// --- notification-area icon -------------------------------------------------

using MenuItemId = std::uint32_t;

// Hands out menu item identifiers; every item of every menu gets a new one.
class MenuIdSource {
public:
    MenuItemId next() { return next_++; }

private:
    MenuItemId next_ = 1;
};

struct MenuItem {
    MenuItemId id = 0;  // 0 for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;
    bool operator==(const MenuItem&) const = default;
};

class Menu {
public:
    explicit Menu(MenuIdSource& ids) : ids_(&ids) {}
    MenuItemId append(std::string text, bool enabled);
    void append_separator();
    // False when no item has that identifier.
    bool set_text(MenuItemId id, std::string text);
    const MenuItem* find(MenuItemId id) const;
    const std::vector<MenuItem>& items() const { return items_; }

private:
    MenuIdSource* ids_;
    std::vector<MenuItem> items_;
};

// A 32 x 32 (or any size) straight RGBA image, row by row.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // The menu shown from now on (also the same menu with changed texts).
    // The icon keeps its own copy.
    virtual void set_menu(const Menu& menu) = 0;
    virtual Status set_tooltip(std::string_view text) = 0;
    // Takes one pending menu click, without waiting.
    virtual std::optional<MenuItemId> take_click() = 0;
    // Blocks until `deadline` or until a click may be pending, whichever comes first.
    virtual void wait_event(std::chrono::steady_clock::time_point deadline) = 0;
    virtual void remove() = 0;
};

// The console icon: the tooltip and the menu are written to the log as they
// change; a line "N" on standard input clicks the N-th item that is not a
// separator (counting from 1), a line holding an item's text clicks that item.
Result<std::unique_ptr<TrayIcon>> create_console_tray_icon(const Menu& menu, std::string_view tooltip,
                                                           const RgbaImage& icon);

// Turns one typed line into a click on `menu` (the rule above); exposed for tests.
std::optional<MenuItemId> console_menu_choice(const Menu& menu, std::string_view line);

}  // namespace nimbrel::platform

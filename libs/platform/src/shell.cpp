#include "nimbrel/platform/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "nimbrel/base/env.hpp"
#include "nimbrel/base/text.hpp"
#include "nimbrel/logging/logging.hpp"

namespace nimbrel::platform {

namespace {

constexpr std::string_view kTarget = "nimbrel_platform";
constexpr std::size_t kUrlCap = 8192;
// Typed lines longer than this are thrown away whole.
constexpr std::size_t kLineCap = 4096;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

Status validate_browser_url(std::string_view url) {
    if (url.size() > kUrlCap) return fail("URL is too long");
    std::size_t rest = 0;
    if (starts_with_ci(url, "https://"))
        rest = 8;
    else if (starts_with_ci(url, "http://"))
        rest = 7;
    else
        return fail("only http and https URLs are opened");
    for (const char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) return fail("URL holds white space or control characters");
    }
    if (!is_valid_utf8(url)) return fail("URL is not valid UTF-8");
    // The authority ends at the first '/', '?' or '#' after the scheme, or at the end of the URL
    // if none follows.
    const std::size_t end = url.find_first_of("/?#", rest);
    const std::string_view authority =
        url.substr(rest, end == std::string_view::npos ? std::string_view::npos : end - rest);
    const std::size_t at = authority.rfind('@');
    const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host.front() == ':') return fail("URL has no host");
    return {};
}

// Runs program_ with the URL as its one argument, detached. A middle child forks the browser and
// exits at once, and this process waits only for that middle child. A close-on-exec pipe reports
// the outcome: end-of-file means exec succeeded, and an int means exec failed with that errno.
Status XdgUrlOpener::open(std::string_view url) {
    if (auto ok = validate_browser_url(url); !ok) return ok;
    const std::string url_text(url);
    // Everything the children need is prepared here: after fork only
    // async-signal-safe calls are made.
    char* argv[] = {const_cast<char*>(program_.c_str()), const_cast<char*>(url_text.c_str()), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error(std::strerror(errno)).context("cannot start " + program_));
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        if (null_fd >= 0) ::close(null_fd);
        return fail(Error(std::strerror(e)).context("cannot start " + program_));
    }
    if (middle == 0) {
        // The browser is started by a grandchild that init adopts, so this
        // process never has a child left to reap.
        const pid_t browser = ::fork();
        if (browser == 0) {
            ::setsid();
            // Standard input stays ours: the console menu reads it.
            if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
            // Nothing but the standard handles and the start report reaches the browser.
            const auto keep = static_cast<unsigned>(report[1]);
            // Closes 3 to keep-1 and keep+1 upward, so only 0, 1, 2 and the report pipe stay open.
            // When keep is 3, the lower range is empty and is skipped.
            if (keep > 3) ::close_range(3, keep - 1, 0);
            ::close_range(keep + 1, ~0u, 0);
            ::execvp(argv[0], argv);
            const int e = errno;
            [[maybe_unused]] const ssize_t n = ::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::_exit(browser < 0 ? 1 : 0);
    }
    ::close(report[1]);
    if (null_fd >= 0) ::close(null_fd);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {}
    // The write end closes at exec (close-on-exec) or at the grandchild's
    // exit: an empty read means the program started.
    int child_errno = 0;
    ssize_t got;
    do {
        // Blocks until the grandchild execs or exits, which closes the last write end, or until it
        // writes its errno.
        got = ::read(report[0], &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("cannot start " + program_ + ": fork failed");
    // Only a full int counts as an exec failure; end-of-file or a short read is taken as success.
    if (got == static_cast<ssize_t>(sizeof child_errno))
        return fail(Error(std::strerror(child_errno)).context("cannot start " + program_));
    return {};
}

// No window is shown. The box becomes an Info log record with the caption, the icon kind and the
// text, and any icon other than Information or Warning is logged as "error".
void LogMessageBox::show(std::string_view caption, std::string_view text, MessageBoxIcon icon) {
    const char* kind = icon == MessageBoxIcon::Information ? "information"
                       : icon == MessageBoxIcon::Warning   ? "warning"
                                                           : "error";
    logging::log(logging::Level::Info, kTarget, "message box",
                 {{"caption", std::string(caption)}, {"icon", kind}, {"text", std::string(text)}});
}

// --- menu --------------------------------------------------------------------

MenuItemId Menu::append(std::string text, bool enabled) {
    const MenuItemId id = ids_->next();
    items_.push_back({id, std::move(text), enabled, false});
    return id;
}

// A separator has id 0 and is skipped by set_text, find and console_menu_choice, so no lookup by
// id ever returns one.
void Menu::append_separator() { items_.push_back({0, {}, false, true}); }

bool Menu::set_text(MenuItemId id, std::string text) {
    for (auto& item : items_)
        if (!item.separator && item.id == id) {
            item.text = std::move(text);
            return true;
        }
    return false;
}

const MenuItem* Menu::find(MenuItemId id) const {
    for (const auto& item : items_)
        if (!item.separator && item.id == id) return &item;
    return nullptr;
}

// A line that reads as a number picks an item by position, counting only non-separators from 1;
// any other line must equal an item's text. With items Open, separator and a disabled Quit, "2"
// finds Quit but yields nullopt because Quit is disabled, "Open" yields Open's id, and "5" yields
// nullopt.
std::optional<MenuItemId> console_menu_choice(const Menu& menu, std::string_view line) {
    const std::string_view text = trim_unicode(line);
    if (text.empty()) return std::nullopt;
    const auto number = parse_env_u64(text);
    std::uint64_t position = 0;
    for (const auto& item : menu.items()) {
        if (item.separator) continue;
        ++position;
        const bool chosen = number ? *number == position : item.text == text;
        // A disabled item cannot be clicked, as in a native menu.
        if (chosen) return item.enabled ? std::optional<MenuItemId>(item.id) : std::nullopt;
    }
    return std::nullopt;
}

namespace {

class ConsoleTrayIcon : public TrayIcon {
public:
    explicit ConsoleTrayIcon(const Menu& menu) : menu_(menu) {}

    void set_menu(const Menu& menu) override {
        // Given again at every status refresh: only a change is shown.
        if (menu.items() == menu_.items()) return;
        menu_ = menu;
        print_menu();
    }

    Status set_tooltip(std::string_view text) override {
        if (text != tooltip_) {
            tooltip_ = std::string(text);
            logging::info(kTarget, "tray: {}", tooltip_);
        }
        return {};
    }

    // Takes at most one complete line per call, and a partial line stays buffered. A non-blank
    // line that gives no id is logged as a warning.
    std::optional<MenuItemId> take_click() override {
        const std::size_t nl = pending_.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        auto id = console_menu_choice(menu_, line);
        if (!id && !trim_unicode(line).empty()) logging::warn(kTarget, "no such menu item: {}", line);
        return id;
    }

    // Returns at once if a full line is already buffered or the deadline has passed. Otherwise it
    // waits for input until the deadline and appends at most 1024 bytes.
    void wait_event(std::chrono::steady_clock::time_point deadline) override {
        using namespace std::chrono;
        if (pending_.find('\n') != std::string::npos) return;
        const auto now = steady_clock::now();
        if (deadline <= now) return;
        // duration_cast truncates, so 1 ms is added to keep poll from waking before the deadline:
        // 2.5 ms left becomes a 3 ms poll.
        const auto wait_ms = duration_cast<milliseconds>(deadline - now).count() + 1;
        if (stdin_closed_) {
            std::this_thread::sleep_until(deadline);
            return;
        }
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&fd, 1, static_cast<int>(wait_ms));
        if (r <= 0) return;
        char buf[1024];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            // End-of-file or a hard read error stops all later reads; EINTR and EAGAIN leave
            // standard input for the next call.
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) stdin_closed_ = true;
            return;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        // The cap applies only while no newline is buffered, so a complete line is never dropped.
        if (pending_.size() > kLineCap && pending_.find('\n') == std::string::npos) pending_.clear();
    }

    void remove() override {
        if (!removed_) logging::info(kTarget, "tray icon removed");
        removed_ = true;
    }

    // Numbers items the way console_menu_choice counts them, so a printed "[2] Quit" is chosen by
    // typing 2.
    void print_menu() const {
        std::string text;
        std::uint64_t position = 0;
        for (const auto& item : menu_.items()) {
            if (item.separator) continue;
            text += fmt::format("{}[{}] {}{}", text.empty() ? "" : "  ", ++position, item.text,
                                item.enabled ? "" : " (disabled)");
        }
        logging::info(kTarget, "tray menu (type a number and Enter): {}", text);
    }

private:
    Menu menu_;
    std::string tooltip_;
    std::string pending_;
    bool stdin_closed_ = false;
    bool removed_ = false;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_console_tray_icon(const Menu& menu, std::string_view tooltip,
                                                           const RgbaImage& icon) {
    // Requires 4 bytes per pixel: a 16x16 icon needs exactly 1024 bytes. The console tray uses the
    // image for nothing else.
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != std::size_t{icon.width} * icon.height * 4)
        return fail("icon image is empty or its pixel data does not match its size");
    auto tray = std::make_unique<ConsoleTrayIcon>(menu);
    (void)tray->set_tooltip(tooltip);
    tray->print_menu();
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace nimbrel::platform

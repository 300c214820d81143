/*
 * Parses NIMBREL_LOG-style directives into a Filter, keeps the active logger options behind a
 * global shared pointer, and formats and writes each line to a sink. enabled first compares
 * against an atomic copy of the filter's highest level and only then consults the full filter. log
 * takes a snapshot of the current logger, filters again, stamps the line with its clock and hands
 * it to the sink. install succeeds once per process, while set_for_tests may replace the logger at
 * any time.
 */
#include "nimbrel/logging/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "nimbrel/base/files.hpp"
#include "nimbrel/base/text.hpp"

namespace nimbrel::logging {

// Case-insensitive, so "INFO" and "info" both parse; unknown text gives nullopt, which
// Filter::parse records as skipped.
std::optional<Level> parse_level(std::string_view text) {
    auto t = ascii_lower(text);
    if (t == "error") return Level::Error;
    if (t == "warn") return Level::Warn;
    if (t == "info") return Level::Info;
    if (t == "debug") return Level::Debug;
    if (t == "trace") return Level::Trace;
    if (t == "off") return Level::Off;
    return std::nullopt;
}

namespace {
// An empty name, as in the item "=", is rejected, as is any character outside the listed set.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// A pattern matches the same name or a "::" child: "nimbrel_proxy" matches "nimbrel_proxy::stream"
// but not "nimbrel_proxyx", where the text after the prefix is only "x".
bool target_matches(std::string_view pattern, std::string_view target) {
    if (target.size() < pattern.size() || target.substr(0, pattern.size()) != pattern) return false;
    return target.size() == pattern.size() || target.substr(pattern.size(), 2) == "::";
}
}  // namespace

Filter Filter::parse(std::optional<std::string_view> directives) {
    Filter f;
    if (!directives) return f;
    bool any = false;
    std::optional<Level> default_level;
    std::string_view rest = *directives;
    while (true) {
        auto comma = rest.find(',');
        // With no comma left, substr(0, npos) takes the whole remainder; empty items such as the
        // middle of "a,,b" are dropped without being recorded as skipped.
        std::string_view item = trim_unicode(rest.substr(0, comma));
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = parse_level(item)) {
                    default_level = *l;
                    any = true;
                } else {
                    f.skipped_.emplace_back(item);
                }
            } else {
                auto target = item.substr(0, eq);
                auto level = parse_level(item.substr(eq + 1));
                if (level && valid_target(target)) {
                    f.targets_.emplace_back(std::string(target), *level);
                    any = true;
                } else {
                    f.skipped_.emplace_back(item);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // No usable item, e.g. "bogus,,=", keeps the constructed Filter (default Error, max Error)
    // while still returning the skipped items.
    if (!any) return f;
    // With only target directives, other targets are off.
    f.default_ = default_level.value_or(Level::Off);
    // max_ is the highest level any directive allows; "info,a=trace" gives Trace, so enabled can
    // reject anything above it without scanning targets_.
    f.max_ = f.default_;
    for (auto& [t, l] : f.targets_)
        if (l > f.max_) f.max_ = l;
    return f;
}

Filter Filter::at(Level level) {
    Filter f;
    f.default_ = level;
    f.max_ = level;
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (level > max_) return false;
    Level effective = default_;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [t, l] : targets_) {
        // The most specific target wins; among equals, the later directive.
        if (target_matches(t, target) && (!found || t.size() >= best)) {
            effective = l;
            best = t.size();
            found = true;
        }
    }
    // Off is never emitted, and an effective Off rejects every real level. Example:
    // "debug,a=error,a::b=trace" for "a::b::c" picks "a::b" (length 4 beats 1), so Trace passes.
    return level != Level::Off && level <= effective;
}

namespace {

// Loops over short writes and retries on EINTR; any other write error drops the rest of the line.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

class FdSink : public Sink {
public:
    FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
    ~FdSink() override {
        if (owned_) ::close(fd_);
    }
    void write(std::string_view line) override {
        // One lock around one write keeps concurrent lines whole even when a
        // short write forces a second call.
        std::lock_guard lock(mutex_);
        write_all(fd_, line);
    }

private:
    int fd_;
    bool owned_;
    std::mutex mutex_;
};

struct Logger {
    LoggerOptions options;
};

// g_mutex guards g_logger; readers hold a shared lock only long enough to copy the pointer.
std::shared_mutex g_mutex;
std::shared_ptr<const Logger> g_logger;
std::atomic<bool> g_installed{false};
// Mirrors the installed filter's max level for a lock-free precheck; starting at Off, it rejects
// every level until a logger is set.
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

// Returning a copy keeps that logger alive for the caller even if set replaces it meanwhile.
std::shared_ptr<const Logger> current() {
    std::shared_lock lock(g_mutex);
    return g_logger;
}

void set(LoggerOptions options) {
    if (!options.sink) options.sink = stdout_sink();
    if (!options.clock) options.clock = system_clock();
    auto l = std::make_shared<Logger>(Logger{std::move(options)});
    int max = static_cast<int>(l->options.filter.max_level());
    std::unique_lock lock(g_mutex);
    g_logger = std::move(l);
    g_max_level.store(max, std::memory_order_relaxed);
}

// Names are padded to five characters so messages line up; Info and Warn carry a leading space,
// giving two spaces after the timestamp.
const char* level_text(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        default:
            return "  OFF";
    }
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        default:
            return "\x1b[35m";
    }
}

}  // namespace

std::shared_ptr<Sink> stdout_sink() {
    // A function-local static, so every caller shares one sink whose mutex serialises all stdout
    // lines; not owned, so stdout is never closed.
    static auto sink = std::make_shared<FdSink>(STDOUT_FILENO, false);
    return sink;
}

Result<std::shared_ptr<Sink>> file_sink(const std::string& path) {
    // O_APPEND sends every write to the current end of file, and O_CLOEXEC keeps the descriptor
    // out of executed child programs.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error_text(errno));
    return std::shared_ptr<Sink>(std::make_shared<FdSink>(fd, true));
}

void CaptureSink::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string CaptureSink::text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

LoggerOptions options_from_env(std::optional<std::string> nimbrel_log, std::optional<std::string> no_color) {
    LoggerOptions o;
    o.filter = Filter::parse(nimbrel_log ? std::optional<std::string_view>(*nimbrel_log) : std::nullopt);
    // Colour stays on when NO_COLOR is unset or empty and turns off for any non-empty value.
    o.color = !(no_color && !no_color->empty());
    return o;
}

Status install(LoggerOptions options) {
    // exchange checks and claims in one step, so among concurrent installers only the first
    // proceeds.
    if (g_installed.exchange(true)) return fail("Unable to install global subscriber");
    set(std::move(options));
    return {};
}

void set_for_tests(LoggerOptions options) {
    // Marking the logger installed makes any later install fail as well.
    g_installed.store(true);
    set(std::move(options));
}

bool enabled(Level level, std::string_view target) {
    if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
    auto l = current();
    return l && l->options.filter.enabled(level, target);
}

std::string format_line(SystemTime t, Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool color) {
    std::string out;
    out.reserve(48 + target.size() + message.size());
    if (color) out += "\x1b[2m";
    out += format_rfc3339(t, 6);
    if (color) out += "\x1b[0m";
    out += ' ';
    if (color) out += level_colour(level);
    out += level_text(level);
    if (color) out += "\x1b[0m";
    out += ' ';
    if (color) out += "\x1b[2m";
    out += target;
    out += ':';
    if (color) out += "\x1b[0m";
    out += ' ';
    out += message;
    // Fields are appended as name=value without quoting or escaping, so "path=/x y" keeps its
    // space.
    for (const auto& f : fields) {
        out += ' ';
        if (color) out += "\x1b[3m";
        out += f.name;
        if (color) out += "\x1b[2m";
        out += '=';
        if (color) out += "\x1b[0m";
        out += f.value;
    }
    out += '\n';
    return out;
}

void log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
    auto l = current();
    // The filter is checked again because log can be called directly without the enabled precheck;
    // the clock is read once per line.
    if (!l || !l->options.filter.enabled(level, target)) return;
    l->options.sink->write(format_line(l->options.clock(), level, target, message, fields, l->options.color));
}

}  // namespace nimbrel::logging

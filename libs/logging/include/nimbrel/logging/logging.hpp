#pragma once
// The process logger: one line per event,
//   2026-12-16T02:03:11.123456Z  INFO target: message name=value
// filtered by directives from NIMBREL_LOG ("info", "nimbrel_proxy=debug,warn").
//
// Use the helpers:  logging::info("nimbrel_service", "Host: {}, OS: {}", h, os);
// and, with fields: logging::log(Level::Warn, "target", "message", {{"name", value}});
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/base/error.hpp"
#include "nimbrel/base/time.hpp"

namespace nimbrel::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::optional<Level> parse_level(std::string_view text);

struct Field {
    std::string name;
    std::string value;
};

// Directives: a default level and target=level items. A target matches itself
// and its "::" children; the longest matching target wins. Unusable items are
// skipped; with no usable item only ERROR passes.
class Filter {
public:
    static Filter parse(std::optional<std::string_view> directives);
    static Filter at(Level level);
    bool enabled(Level level, std::string_view target) const;
    Level max_level() const { return max_; }
    const std::vector<std::string>& skipped() const { return skipped_; }

private:
    Level default_ = Level::Error;
    std::vector<std::pair<std::string, Level>> targets_;
    std::vector<std::string> skipped_;
    Level max_ = Level::Error;
};

// Receives whole lines (with the trailing newline); must write each at once.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(std::string_view line) = 0;
};

std::shared_ptr<Sink> stdout_sink();
// Appends to a file (created 0644 when missing).
Result<std::shared_ptr<Sink>> file_sink(const std::string& path);

// Keeps every line; for tests.
class CaptureSink : public Sink {
public:
    void write(std::string_view line) override;
    std::vector<std::string> lines() const;  // without newlines
    std::string text() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct LoggerOptions {
    Filter filter = Filter::at(Level::Error);
    bool color = false;
    Clock clock = system_clock();
    std::shared_ptr<Sink> sink;  // default: standard output
};

// Options as the programs read them: filter from NIMBREL_LOG, colour unless
// NO_COLOR is non-empty.
LoggerOptions options_from_env(std::optional<std::string> nimbrel_log, std::optional<std::string> no_color);

// Installs the global logger once; a second install fails with
// "Unable to install global subscriber".
Status install(LoggerOptions options);
// Replaces the global logger unconditionally (tests).
void set_for_tests(LoggerOptions options);

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});
// Formats one line without writing it (exposed for tests).
std::string format_line(SystemTime t, Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, bool color);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error, target)) log(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn, target)) log(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info, target)) log(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug, target)) log(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Trace, target)) log(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace nimbrel::logging

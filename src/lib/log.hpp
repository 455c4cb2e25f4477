#pragma once
// Named loggers whose lines are brace templates filled from named values; control
// characters in text values are written escaped (\n, \x1b), so one entry stays one line
// (the entry's fields keep the values as given). Lines go to
// stderr through spdlog (stdout carries the program's JSON output); capture sinks record
// every entry, debug included, for tests.
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/value.hpp"

namespace spdlog::sinks {
class sink;
}

namespace quillon::lib::log {

enum class Level { debug, info, warning, error };

// "DEBUG", "INFO", "WARNING", "ERROR".
const char* level_name(Level level);

// Control characters as escapes, as text values are written in a line: \n, \r, \t, other C0
// controls and DEL as \x1b, C1 controls as \u009b, and each byte that is not part of valid
// UTF-8 as \xff. Everything else passes unchanged.
std::string escape_controls(std::string_view s);

using Fields = std::vector<std::pair<std::string, Value>>;

struct Entry {
    Level level = Level::info;
    std::string logger;
    std::string tmpl;
    Fields fields;
    std::string message;    // the rendered template
    std::string exception;  // describe_exception() of an attached exception, else empty
};

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    void log(Level level, std::string_view tmpl, Fields fields = {},
             std::exception_ptr exception = nullptr) const;

    void debug(std::string_view tmpl, Fields fields = {}) const {
        log(Level::debug, tmpl, std::move(fields));
    }
    void info(std::string_view tmpl, Fields fields = {}) const {
        log(Level::info, tmpl, std::move(fields));
    }
    void warning(std::string_view tmpl, Fields fields = {}) const {
        log(Level::warning, tmpl, std::move(fields));
    }
    void error(std::string_view tmpl, Fields fields = {}) const {
        log(Level::error, tmpl, std::move(fields));
    }
    // With the exception and its nested causes ("with its traceback").
    void warning_exc(std::string_view tmpl, Fields fields, std::exception_ptr e) const {
        log(Level::warning, tmpl, std::move(fields), std::move(e));
    }
    void error_exc(std::string_view tmpl, Fields fields, std::exception_ptr e) const {
        log(Level::error, tmpl, std::move(fields), std::move(e));
    }

private:
    std::string name_;
};

// Loggers are plain names; getting one is cheap and needs no registration.
Logger get(std::string_view name);

// Threshold for stderr output (default info). Capture sinks always see every level.
void set_level(Level level);
Level level();

// Replaces the sink that stands for stderr (for example to write into a file or a test
// stream); nullptr restores stderr. The sink gets the same line pattern. Returns the
// previous sink.
std::shared_ptr<spdlog::sinks::sink> set_output_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// While alive, records every entry from every thread.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Entry> entries() const;
    std::vector<Entry> with_template(std::string_view tmpl) const;
    std::vector<Entry> at_level(Level level) const;
    void clear();

    // Called by the logger; thread safe.
    void record(const Entry& entry);

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace quillon::lib::log

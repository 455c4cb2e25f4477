#include "lib/log.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "lib/errors.hpp"
#include "lib/text.hpp"

namespace quillon::lib::log {
namespace {

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e %l %n: %v";

struct State {
    std::mutex mutex;  // guards captures and output
    std::vector<CaptureSink*> captures;
    std::shared_ptr<spdlog::sinks::sink> output;
    std::atomic<std::size_t> capture_count{0};
    std::atomic<Level> threshold{Level::info};
};

std::shared_ptr<spdlog::sinks::sink> make_stderr_sink() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern(kPattern);
    return sink;
}

// Never destroyed, so objects logging from static destructors still find it.
State& state() {
    static State* s = [] {
        auto* st = new State;
        st->output = make_stderr_sink();
        return st;
    }();
    return *s;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warning: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// The cause chain goes on its own lines, indented, below the message, as "caused by: ..."
// after the first. Each text is escaped as a value is, whole: one may quote a value from
// outside with a line break of its own, which must not start a line. An error the message
// already ends with ("... for AAPL: {error}") is not said again below it.
std::string output_text(const std::string& message, const std::vector<std::string>& exception) {
    std::string out = message;
    for (std::size_t i = 0; i < exception.size(); ++i) {
        const std::string text = escape_controls(exception[i]);
        if (i == 0 && !text.empty() && out.ends_with(text)) continue;
        out += i == 0 ? "\n    " : "\n    caused by: ";
        out += text;
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4) and its code point; 0 for a
// byte that starts none (overlong forms and surrogates included).
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t n = 0;
    char32_t min = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        n = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        n = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F; U+009B alone starts an escape
// sequence on many terminals).
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(s, i, cp);
        if (n == 0 || is_control(cp)) return true;
        i += n;
    }
    return false;
}

std::string render_escaped(std::string_view tmpl, const Fields& fields) {
    const bool needs = std::any_of(fields.begin(), fields.end(),
                                   [](const auto& f) { return f.second.is_text() && has_control(f.second.text()); });
    if (!needs) return render_template(tmpl, fields);
    Fields safe = fields;
    for (auto& [name, value] : safe) {
        if (value.is_text() && has_control(value.text())) value = Value(escape_controls(value.text()));
    }
    return render_template(tmpl, safe);
}

}  // namespace

// Control characters and bytes that are no UTF-8 as escapes, so that a value (a symbol from
// outside, say) cannot break a log line, forge a new one or drive the terminal.
std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(s, i, cp);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 0x80 && is_control(cp)) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (is_control(cp)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

void Logger::log(Level level, std::string_view tmpl, Fields fields,
                 std::exception_ptr exception) const {
    State& st = state();
    const bool to_output = level >= st.threshold.load(std::memory_order_relaxed);
    if (!to_output && st.capture_count.load(std::memory_order_acquire) == 0) return;

    Entry entry;
    entry.level = level;
    entry.logger = name_;
    entry.tmpl = std::string(tmpl);
    // A log call must never throw into the code that logs.
    try {
        entry.message = render_escaped(tmpl, fields);
    } catch (...) {
        entry.message = entry.tmpl;
    }
    entry.fields = std::move(fields);
    std::vector<std::string> exception_lines;
    if (exception) {
        try {
            exception_lines = exception_texts(exception);
            entry.exception = describe_exception(exception);
        } catch (...) {
            exception_lines = {"unknown exception"};
            entry.exception = exception_lines.front();
        }
    }

    std::shared_ptr<spdlog::sinks::sink> output;
    {
        std::lock_guard lock(st.mutex);
        for (CaptureSink* c : st.captures) c->record(entry);
        if (to_output) output = st.output;
    }
    if (output) {
        try {
            std::string text = output_text(entry.message, exception_lines);
            spdlog::details::log_msg msg(name_, to_spdlog(level), text);
            output->log(msg);
        } catch (...) {
        }
    }
}

Logger get(std::string_view name) { return Logger(std::string(name)); }

void set_level(Level level) { state().threshold.store(level); }

Level level() { return state().threshold.load(); }

std::shared_ptr<spdlog::sinks::sink> set_output_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    if (!sink) {
        sink = make_stderr_sink();
    } else {
        sink->set_pattern(kPattern);
    }
    State& st = state();
    std::lock_guard lock(st.mutex);
    std::swap(st.output, sink);
    return sink;
}

CaptureSink::CaptureSink() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    st.captures.push_back(this);
    st.capture_count.fetch_add(1, std::memory_order_release);
}

CaptureSink::~CaptureSink() {
    State& st = state();
    std::lock_guard lock(st.mutex);
    std::erase(st.captures, this);
    st.capture_count.fetch_sub(1, std::memory_order_release);
}

void CaptureSink::record(const Entry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<Entry> CaptureSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<Entry> CaptureSink::with_template(std::string_view tmpl) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const Entry& e : entries_)
        if (e.tmpl == tmpl) out.push_back(e);
    return out;
}

std::vector<Entry> CaptureSink::at_level(Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const Entry& e : entries_)
        if (e.level == level) out.push_back(e);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace quillon::lib::log

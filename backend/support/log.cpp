// One line per record, written with a single write call, so lines of concurrent conversions never interleave and
// no thread waits for another's write: the event loop logs its requests while workers log their conversions.
#include "backend/support/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <tuple>
#include <vector>

namespace plyv::log {
namespace {

// Filters log records by level, escapes control characters in their text and passes them to an
// installed sink or, without one, to standard error. write takes each record through the level
// check and record_text, then calls the sink under g_mutex or write_stderr with no lock held.
// g_has_sink mirrors whether g_sink is set, so a program without a sink never locks to log. A sink
// must not log or change the sink itself, as g_mutex is already held and not recursive. Capture
// swaps in a recording sink and restores the earlier one, so nested captures must end in reverse
// order.
std::mutex g_mutex;  // guards the sink
Sink g_sink;
std::atomic<bool> g_has_sink{false};
std::atomic<int> g_min_level{static_cast<int>(Level::Info)};

void write_stderr(Level level, std::string_view logger, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
    std::string line = std::string(stamp) + " " + std::string(logger) + " " + level_name(level) + " " +
                       std::string(message) + "\n";
    std::string_view rest = line;
    // A write may accept only part of the line, so the loop sends the rest. An interrupted call is
    // repeated; any other failure drops what remains of the record.
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to log to
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

constexpr char HEX[] = "0123456789abcdef";

// Takes an unsigned byte so that UTF-8 bytes from 0x80 up count as text; as negative signed values
// they would fall below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_escaped(std::string& out, unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 0x0f];
}

// Line ends kept as indented continuations, tabs kept, every other control character escaped.
std::string record_text(std::string_view message) {
    bool clean = true;
    for (unsigned char c : message) clean = clean && (!is_control(c) || c == '\t');
    if (clean) return std::string(message);
    std::string out;
    out.reserve(message.size() + 16);
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        // Only the CR of a CR LF pair is dropped, so "a\r\nb" becomes "a", a line end, two spaces
        // and "b". A lone CR is escaped as \x0d.
        if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
        if (c == '\n') out += "\n  ";
        else if (c == '\t' || !is_control(c)) out += static_cast<char>(c);
        else append_escaped(out, c);
    }
    return out;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_control(c)) append_escaped(out, c);
        else out += static_cast<char>(c);
    }
    return out;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

void write(Level level, std::string_view logger, std::string_view raw) {
    if (static_cast<int>(level) < g_min_level.load()) return;
    const std::string text = record_text(raw);
    const std::string_view message = text;
    if (g_has_sink.load()) {
        std::lock_guard lock(g_mutex);
        // The sink may have been removed between the flag's check and the lock, so g_sink itself
        // decides; if it is empty, the record goes to standard error.
        if (g_sink) {
            g_sink(level, logger, message);
            return;
        }
    }
    write_stderr(level, logger, message);
}

void set_min_level(Level level) { g_min_level = static_cast<int>(level); }

void set_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
    g_has_sink = static_cast<bool>(g_sink);
}

struct Capture::State {
    mutable std::mutex mutex;
    std::vector<std::tuple<Level, std::string, std::string>> records;
    Sink previous;
};

Capture::Capture() : state_(new State) {
    std::lock_guard lock(g_mutex);
    state_->previous = g_sink;
    State* s = state_;
    g_sink = [s](Level level, std::string_view logger, std::string_view message) {
        std::lock_guard l(s->mutex);
        s->records.emplace_back(level, std::string(logger), std::string(message));
    };
    g_has_sink = true;
}

Capture::~Capture() {
    {
        // Taking g_mutex waits for a sink call in progress. Once the lambda is out of g_sink,
        // later writes no longer reach the State, which is why it is deleted only after this
        // block.
        std::lock_guard lock(g_mutex);
        g_sink = state_->previous;
        g_has_sink = static_cast<bool>(g_sink);
    }
    delete state_;
}

std::vector<std::string> Capture::messages(std::string_view logger) const {
    std::lock_guard l(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [level, name, message] : state_->records) {
        if (logger.empty() || name == logger) out.push_back(message);
    }
    return out;
}

std::vector<std::string> Capture::lines() const {
    std::lock_guard l(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [level, name, message] : state_->records) {
        out.push_back(name + " " + level_name(level) + " " + message);
    }
    return out;
}

}  // namespace plyv::log

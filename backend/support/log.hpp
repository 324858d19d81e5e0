// Service log lines on standard error: "%H:%M:%S logger LEVEL message".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plyv::log {

enum class Level { Debug, Info, Warning, Error };

const char* level_name(Level level);  // "DEBUG", "INFO", "WARNING", "ERROR"

// A record's line ends start indented continuation lines and its other control characters are written as \xNN,
// so no text a client sent can pass for a record of its own or drive the terminal.
void write(Level level, std::string_view logger, std::string_view message);
inline void info(std::string_view logger, std::string_view message) { write(Level::Info, logger, message); }
inline void warning(std::string_view logger, std::string_view message) { write(Level::Warning, logger, message); }
inline void error(std::string_view logger, std::string_view message) { write(Level::Error, logger, message); }

// Text from outside (a decoded path, a header) for a log line: every control character, line ends included,
// written as \xNN.
std::string printable(std::string_view text);

// Records below this level are dropped (INFO by default).
void set_min_level(Level level);

// Replaces the standard-error sink (tests capture lines with it); an empty function restores it.
using Sink = std::function<void(Level, std::string_view logger, std::string_view message)>;
void set_sink(Sink sink);

// Captures every record written while it lives (thread-safe), for tests.
class Capture {
public:
    Capture();
    ~Capture();
    std::vector<std::string> messages(std::string_view logger = {}) const;  // messages of one logger, or all
    std::vector<std::string> lines() const;                                  // "logger LEVEL message"

private:
    struct State;
    State* state_;
};

}  // namespace plyv::log

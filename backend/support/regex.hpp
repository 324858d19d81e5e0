// Perl-style regular expressions over PCRE2 (JIT, UTF with Unicode properties: \w, \d, \s match any script).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plyv::re {

enum Flags : unsigned {
    kNone = 0,
    kMultiline = 1u << 0,  // ^ and $ match at every line start and end
    kDotAll = 1u << 1,     // . also matches line breaks
    kCaseless = 1u << 2,
};

struct PatternError : std::logic_error {
    using std::logic_error::logic_error;
};

class Match {
public:
    Match(std::string_view subject, std::vector<std::pair<std::size_t, std::size_t>> spans)
        : subject_(subject), spans_(std::move(spans)) {}
    // Group text; empty for a group that did not take part.
    std::string_view group(std::size_t i = 0) const;
    std::string str(std::size_t i = 0) const { return std::string(group(i)); }
    bool matched(std::size_t i) const;
    std::size_t start(std::size_t i = 0) const { return spans_.at(i).first; }
    std::size_t end(std::size_t i = 0) const { return spans_.at(i).second; }

private:
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// Compiled once, safe to share between threads (match data is per call).
class Regex {
public:
    explicit Regex(std::string_view pattern, unsigned flags = kNone);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Search anywhere in the subject.
    bool search(std::string_view subject) const;
    std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
    // The whole subject must match.
    std::optional<Match> full_match(std::string_view subject) const;
    // Non-overlapping matches left to right (an empty match advances by one character).
    std::vector<Match> find_all(std::string_view subject) const;
    // Each match replaced by fn(match); max_count 0 means every match.
    std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                        std::size_t max_count = 0) const;
    // Each match replaced by a literal text (no group references).
    std::string replace_literal(std::string_view subject, std::string_view replacement,
                                std::size_t max_count = 0) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plyv::re

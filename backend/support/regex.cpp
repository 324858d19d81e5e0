// PCRE2 adapter: compiled with JIT, UTF + UCP, tolerant of invalid UTF-8 subjects.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "backend/support/regex.hpp"

#include <pcre2.h>

namespace plyv::re {

// Keeps the PCRE2 types out of the header and owns the compiled pattern; code stays null when
// compilation fails.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() { if (code) pcre2_code_free(code); }
};

namespace {

// Result buffer for one match call, sized from the pattern so that every group has a slot. Each
// call makes its own, which is what lets threads share a Regex.
struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!data) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
};

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return reinterpret_cast<const char*>(buf);
}

// One match attempt at or after `from`; fills spans or returns false.
bool match_at(const pcre2_code* code, std::string_view subject, std::size_t from, std::uint32_t options,
              std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    MatchData md(code);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, options,
                         md.data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // Negative codes other than "no match" are real failures, such as a match limit reached, and
    // must not pass for an absent match.
    if (rc < 0) throw std::runtime_error("regular expression match failed: " + error_text(rc));
    // The slot count is used instead of rc, which covers only the groups up to the highest one
    // that matched. For (a)|(b)|(c) on "a", rc is 2 but there are 4 slots, the last two holding
    // PCRE2_UNSET.
    std::uint32_t count = pcre2_get_ovector_count(md.data);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    spans.clear();
    for (std::uint32_t i = 0; i < count; ++i) spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
    return true;
}

// Skips UTF-8 continuation bytes (binary 10xxxxxx), so a three-byte character at 0 leads to 3. At
// the end of the text the result is size + 1, which ends the callers' loops.
std::size_t next_char(std::string_view s, std::size_t pos) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

}  // namespace

std::string_view Match::group(std::size_t i) const {
    if (!matched(i)) return {};
    return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

bool Match::matched(std::size_t i) const {
    // Tells a group that took no part, or an index out of range, from a group that matched an
    // empty text.
    return i < spans_.size() && spans_[i].first != PCRE2_UNSET;
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    // With invalid UTF allowed, malformed bytes in a subject simply do not match, where plain UTF
    // mode would fail the call.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & kMultiline) options |= PCRE2_MULTILINE;
    if (flags & kDotAll) options |= PCRE2_DOTALL;
    if (flags & kCaseless) options |= PCRE2_CASELESS;
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                                &offset, nullptr);
    if (!impl_->code) {
        throw PatternError("bad pattern '" + std::string(pattern) + "' at " + std::to_string(offset) + ": " +
                           error_text(err));
    }
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
}

// The destructor and the moves are defaulted here, where Impl is complete.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

std::optional<Match> Regex::find(std::string_view subject, std::size_t from) const {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // from is a byte offset into the whole subject, so lookbehind and ^ still see the text before
    // it. The Match keeps a view of the subject, which must outlive it.
    if (!match_at(impl_->code, subject, from, 0, spans)) return std::nullopt;
    return Match(subject, std::move(spans));
}

std::optional<Match> Regex::full_match(std::string_view subject) const {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // Anchoring both ends makes the engine try further alternatives until one spans the subject:
    // a|ab fully matches "ab", though an ordinary search would stop at "a".
    if (!match_at(impl_->code, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, spans)) return std::nullopt;
    return Match(subject, std::move(spans));
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t pos = 0;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    // The comparison includes the end position so that an empty match there is found: x* on "ab"
    // matches at 0, 1 and 2, and then pos becomes 3 and the loop stops.
    while (pos <= subject.size() && match_at(impl_->code, subject, pos, 0, spans)) {
        auto [s, e] = spans[0];
        out.emplace_back(subject, spans);
        pos = e > s ? e : next_char(subject, e);
    }
    return out;
}

// pos is where the next search starts and copied is how far the subject has been written out; the
// gap before each match is copied first. Replacing x* by "-" in "ab" gives "-a-b-".
std::string Regex::replace(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                           std::size_t max_count) const {
    std::string out;
    std::size_t pos = 0, copied = 0, done = 0;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    while (pos <= subject.size() && (max_count == 0 || done < max_count) &&
           match_at(impl_->code, subject, pos, 0, spans)) {
        auto [s, e] = spans[0];
        out.append(subject.substr(copied, s - copied));
        out += fn(Match(subject, spans));
        copied = e;
        ++done;
        pos = e > s ? e : next_char(subject, e);
        // After an empty match the search skips one character, which is written out right here to
        // keep its place before the next replacement. At the end of the subject there is none to
        // copy.
        if (e == s && s < subject.size()) {
            out.append(subject.substr(s, pos - s));
            copied = pos;
        }
    }
    if (copied < subject.size()) out.append(subject.substr(copied));
    return out;
}

std::string Regex::replace_literal(std::string_view subject, std::string_view replacement,
                                   std::size_t max_count) const {
    std::string r(replacement);
    // The text comes from a callback and is never parsed, so "$1" in it stays as written.
    return replace(subject, [&r](const Match&) { return r; }, max_count);
}

}  // namespace plyv::re

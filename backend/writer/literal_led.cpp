// Windowed regex replacement around literal occurrences; same matches as a whole-text pass.
#include "backend/writer/literal_led.hpp"

#include <algorithm>
#include <cstring>

namespace plyv::writer {
namespace {

// Bytes that may belong to a white-space character: ASCII blanks and controls the regex could count as space,
// and every byte of a multi-byte character. Counting too many only widens the window; the regex decides.
bool may_be_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c >= 0x80; }

}  // namespace

std::size_t end_after_second_quote(std::string_view text, std::size_t literal_position) {
    std::size_t first = text.find('"', literal_position);
    if (first == std::string_view::npos) return std::string_view::npos;
    std::size_t second = text.find('"', first + 1);
    return second == std::string_view::npos ? std::string_view::npos : second + 1;
}

std::size_t end_of_metadata_element(std::string_view text, std::size_t literal_position) {
    const std::size_t name_end = end_after_second_quote(text, literal_position);
    if (name_end == std::string_view::npos) return std::string_view::npos;
    const std::size_t close = text.find('<', name_end);
    return close == std::string_view::npos ? close : close + std::string_view("</metadata>").size();
}

std::string replace_literal_led(std::string text, const LiteralLedPattern& pattern,
                                const std::function<std::string(const re::Match&)>& replace, std::size_t* matches) {
    // Replacements no longer than their match are written in place over text already read (no second 100 MB
    // buffer); the first longer one moves the result into a separate buffer for the rest of the pass.
    const std::string_view all = text;
    std::string spill;
    bool spilled = false;
    std::size_t written = 0, copied = 0, from = 0, count = 0;
    const auto emit = [&](std::string_view piece) {
        if (spilled) {
            spill.append(piece);
        } else {
            if (piece.data() != text.data() + written) std::memmove(text.data() + written, piece.data(), piece.size());
            written += piece.size();
        }
    };
    for (std::size_t at; (at = all.find(pattern.literal, from)) != std::string_view::npos;) {
        // A match holding this occurrence starts inside the blanks before it and after the previous match:
        // the literal itself begins with a character that cannot be white space.
        std::size_t begin = at;
        while (begin > from && may_be_space(static_cast<unsigned char>(all[begin - 1]))) --begin;
        std::size_t end = pattern.end_bound(all, at);
        if (end == std::string_view::npos) {
            from = at + 1;
            continue;
        }
        if (end > all.size()) end = all.size();
        const std::string_view window = all.substr(begin, end - begin);
        auto found = pattern.regex.find(window);
        // A match further on belongs to a later occurrence, which gets its own window.
        if (!found || begin + found->start() > at) {
            from = at + 1;
            continue;
        }
        const std::size_t match_start = begin + found->start(), match_end = begin + found->end();
        const std::string replacement = replace(*found);
        emit(all.substr(copied, match_start - copied));
        if (!spilled && written + replacement.size() > match_end) {
            spill.reserve(all.size() + replacement.size());
            spill.assign(text, 0, written);
            spilled = true;
        }
        emit(replacement);
        copied = from = match_end;
        ++count;
    }
    if (matches) *matches = count;
    if (count == 0) return text;
    emit(all.substr(copied));
    if (spilled) return spill;
    text.resize(written);
    return text;
}

namespace {

// Edits [first, last) whose cumulative shifts all go one way, in the text's own buffer; their offsets are
// `moved` further on, by the runs before them.
void apply_run(std::string& text, const TextEdit* first, const TextEdit* last, std::ptrdiff_t moved) {
    const auto at = [moved](std::size_t offset) { return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(offset) + moved); };
    const std::size_t n = static_cast<std::size_t>(last - first);
    // shift[k]: how far the text after edit k - 1 moves.
    std::vector<std::ptrdiff_t> shift(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& e = first[k];
        shift[k + 1] =
            shift[k] + static_cast<std::ptrdiff_t>(e.replacement.size()) - static_cast<std::ptrdiff_t>(e.end - e.start);
    }
    char* data = text.data();
    const std::size_t tail = at(first[n - 1].end);
    const std::size_t head = at(first[0].start);  // the text before the run stays where it is
    if (std::all_of(shift.begin(), shift.end(), [](std::ptrdiff_t s) { return s <= 0; })) {
        for (std::size_t k = 0; k < n; ++k) {
            const auto& e = first[k];
            const std::size_t from = k == 0 ? head : at(first[k - 1].end);
            std::memmove(data + from + shift[k], data + from, at(e.start) - from);
            std::memcpy(data + at(e.start) + shift[k], e.replacement.data(), e.replacement.size());
        }
        std::memmove(data + tail + shift.back(), data + tail, text.size() - tail);
        text.resize(text.size() + shift.back());
    } else {
        const std::size_t old_size = text.size();
        text.resize(old_size + shift.back());
        data = text.data();
        std::memmove(data + tail + shift.back(), data + tail, old_size - tail);
        for (std::size_t k = n; k-- > 0;) {
            const auto& e = first[k];
            std::memcpy(data + at(e.start) + shift[k], e.replacement.data(), e.replacement.size());
            const std::size_t from = k == 0 ? head : at(first[k - 1].end);
            std::memmove(data + from + shift[k], data + from, at(e.start) - from);
        }
    }
}

// Beyond this many runs moving different ways, one rebuilt copy costs less than moving the tail once per run.
constexpr std::size_t MAX_IN_PLACE_RUNS = 4;

}  // namespace

void apply_edits(std::string& text, const std::vector<TextEdit>& edits) {
    if (edits.empty()) return;
    // Consecutive runs whose shifts each go one way, each applied in place, first run first: the shrinking ones
    // make room for the growing ones, so a large part needs no second buffer beside it.
    std::vector<std::size_t> run_starts;
    for (std::size_t k = 0; k < edits.size() && run_starts.size() <= MAX_IN_PLACE_RUNS;) {
        run_starts.push_back(k);
        std::ptrdiff_t shift = 0;
        bool left = true, right = true;
        for (; k < edits.size(); ++k) {
            const auto& e = edits[k];
            shift += static_cast<std::ptrdiff_t>(e.replacement.size()) - static_cast<std::ptrdiff_t>(e.end - e.start);
            if (!(left && shift <= 0) && !(right && shift >= 0)) break;
            left = left && shift <= 0;
            right = right && shift >= 0;
        }
    }
    if (run_starts.size() <= MAX_IN_PLACE_RUNS) {
        std::ptrdiff_t moved = 0;
        for (std::size_t r = 0; r < run_starts.size(); ++r) {
            const std::size_t end = r + 1 < run_starts.size() ? run_starts[r + 1] : edits.size();
            const std::size_t before = text.size();
            apply_run(text, edits.data() + run_starts[r], edits.data() + end, moved);
            moved += static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(before);
        }
        return;
    }
    std::ptrdiff_t growth = 0;
    for (const auto& e : edits)
        growth += static_cast<std::ptrdiff_t>(e.replacement.size()) - static_cast<std::ptrdiff_t>(e.end - e.start);
    std::string out;
    out.reserve(text.size() + static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, growth)));
    std::size_t copied = 0;
    for (const auto& e : edits) {
        out.append(text, copied, e.start - copied);
        out += e.replacement;
        copied = e.end;
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

}  // namespace plyv::writer

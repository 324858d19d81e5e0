// Windowed regex replacement around literal occurrences; same matches as a whole-text pass.
#include "backend/writer/literal_led.hpp"

#include <algorithm>
#include <cstring>

namespace plyv::converter::detail {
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

void apply_edits(std::string& text, const std::vector<TextEdit>& edits) {
    if (edits.empty()) return;
    // shift[k]: how far the text after edit k - 1 moves.
    std::vector<std::ptrdiff_t> shift(edits.size() + 1, 0);
    bool left = true, right = true;
    for (std::size_t k = 0; k < edits.size(); ++k) {
        const auto& e = edits[k];
        shift[k + 1] =
            shift[k] + static_cast<std::ptrdiff_t>(e.replacement.size()) - static_cast<std::ptrdiff_t>(e.end - e.start);
        left = left && shift[k + 1] <= 0;
        right = right && shift[k + 1] >= 0;
    }
    char* data = text.data();
    if (left) {
        for (std::size_t k = 0; k < edits.size(); ++k) {
            const auto& e = edits[k];
            const std::size_t from = k == 0 ? 0 : edits[k - 1].end;
            std::memmove(data + from + shift[k], data + from, e.start - from);
            std::memcpy(data + e.start + shift[k], e.replacement.data(), e.replacement.size());
        }
        const std::size_t tail = edits.back().end;
        std::memmove(data + tail + shift.back(), data + tail, text.size() - tail);
        text.resize(text.size() + shift.back());
    } else if (right) {
        const std::size_t old_size = text.size();
        text.resize(old_size + shift.back());
        data = text.data();
        const std::size_t tail = edits.back().end;
        std::memmove(data + tail + shift.back(), data + tail, old_size - tail);
        for (std::size_t k = edits.size(); k-- > 0;) {
            const auto& e = edits[k];
            std::memcpy(data + e.start + shift[k], e.replacement.data(), e.replacement.size());
            const std::size_t from = k == 0 ? 0 : edits[k - 1].end;
            std::memmove(data + from + shift[k], data + from, e.start - from);
        }
    } else {
        std::string out;
        out.reserve(text.size() + static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, shift.back())));
        std::size_t copied = 0;
        for (const auto& e : edits) {
            out.append(text, copied, e.start - copied);
            out += e.replacement;
            copied = e.end;
        }
        out.append(text, copied, std::string::npos);
        text = std::move(out);
    }
}

}  // namespace plyv::converter::detail

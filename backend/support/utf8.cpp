// UTF-8 validation and decoding by the rules of RFC 3629 (no surrogates, no overlongs).
#include "backend/support/utf8.hpp"

#include <cstdio>

namespace plyv::utf8 {
namespace {

// Length of the valid sequence starting at i, or 0 when the bytes there are not valid UTF-8.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // Four lead bytes narrow the range of the second byte. E0 needs at least A0 and F0 at least
    // 90, which shuts out overlong forms; ED stops at 9F, before the surrogates; F4 stops at 8F,
    // so nothing passes U+10FFFF. C0, C1 and stray continuation bytes end in the final branch.
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c == 0xE0) { need = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 3;
    else if (c == 0xED) { need = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 3;
    else if (c == 0xF0) { need = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 4;
    else if (c == 0xF4) { need = 4; hi = 0x8F; }
    else return 0;
    if (i + 1 >= s.size()) return 0;
    unsigned char c1 = byte(i + 1);
    if (c1 < lo || c1 > hi) return 0;
    for (std::size_t k = 2; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        unsigned char ck = byte(i + k);
        if (ck < 0x80 || ck > 0xBF) return 0;
    }
    return need;
}

// Bytes an invalid sequence at i spans before the decoder resynchronises (maximal subpart rule).
std::size_t invalid_span(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c == 0xE0) { need = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 3;
    else if (c == 0xED) { need = 3; hi = 0x9F; }
    else if (c == 0xF0) { need = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 4;
    else if (c == 0xF4) { need = 4; hi = 0x8F; }
    else return 1;
    // Counts the lead byte plus the bytes after it that still fit. E2 82 41 gives 2, so
    // decode_lossy writes one U+FFFD and then reads 41 as 'A'; F0 80 gives 1, and the 80 is
    // replaced on its own. The result is at least 1, so the caller's loop advances.
    std::size_t k = 1;
    for (; k < need && i + k < s.size(); ++k) {
        unsigned char ck = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (ck < l || ck > h) break;
    }
    return k;
}

}  // namespace

std::size_t first_invalid(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path for ASCII runs.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) { ++i; continue; }
        std::size_t n = sequence_length(bytes, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

bool is_valid(std::string_view bytes) { return first_invalid(bytes) == std::string_view::npos; }

std::string decode_strict(std::string bytes) {
    std::size_t pos = first_invalid(bytes);
    if (pos != std::string::npos) {
        // The fixed text, two hex digits and a position of up to 20 digits fit in 128 bytes.
        char msg[128];
        std::snprintf(msg, sizeof msg, "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid utf-8",
                      static_cast<unsigned char>(bytes[pos]), pos);
        throw DecodeError(msg);
    }
    return bytes;
}

std::string decode_lossy(std::string_view bytes) {
    std::size_t pos = first_invalid(bytes);
    if (pos == std::string_view::npos) return std::string(bytes);
    // The bytes before pos have already been checked, so they are copied in one piece and the loop
    // starts at the first bad byte.
    std::string out(bytes.substr(0, pos));
    std::size_t i = pos;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) { out += bytes[i++]; continue; }
        std::size_t n = sequence_length(bytes, i);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += invalid_span(bytes, i);
        }
    }
    return out;
}

std::size_t length(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx; counting the other bytes counts one per code
    // point.
    for (char c : text) if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string truncate(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut falls just before a lead byte, so no character is split: "aéb" cut to 2
            // stops at index 3 and keeps both bytes of "é". Text with no more than count code
            // points comes back whole.
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

}  // namespace plyv::utf8

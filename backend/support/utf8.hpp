// UTF-8 decoding: strict (fails on invalid bytes) and lossy (invalid bytes become U+FFFD).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace plyv::utf8 {

// Invalid UTF-8 where strict decoding is required; what() names the byte and its position.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Position of the first invalid byte, or npos when the text is valid UTF-8.
std::size_t first_invalid(std::string_view bytes);
bool is_valid(std::string_view bytes);

// Returns the bytes unchanged when valid, else throws DecodeError.
std::string decode_strict(std::string bytes);

// Every maximal invalid subsequence becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Number of code points of valid UTF-8 text.
std::size_t length(std::string_view text);

// The first `count` code points.
std::string truncate(std::string_view text, std::size_t count);

}  // namespace plyv::utf8

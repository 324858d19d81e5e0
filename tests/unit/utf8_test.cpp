// Strict and lossy UTF-8 decoding.
#include <gtest/gtest.h>

#include "backend/support/utf8.hpp"

namespace plyv {
namespace {

TEST(Utf8, StrictAcceptsValidAndRefusesInvalid) {
    EXPECT_EQ(utf8::decode_strict("héllo 😀"), "héllo 😀");
    // Each string breaks a different rule: a lead byte with nothing after it, a byte UTF-8 has no
    // use for, the surrogate U+D800, an overlong form of "/", and U+110000, one past the last code
    // point.
    for (std::string bad : {std::string("\xC3"), std::string("a\xFFz"), std::string("\xED\xA0\x80"),
                            std::string("\xC0\xAF"), std::string("\xF4\x90\x80\x80")}) {
        EXPECT_THROW(utf8::decode_strict(bad), utf8::DecodeError);
    }
    try {
        utf8::decode_strict("ab\xFF");
        FAIL();
    } catch (const utf8::DecodeError& e) {
        // The position is a zero-based byte offset, so the third byte is 2.
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 2: invalid utf-8");
    }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
    struct Case { std::string in, out; };
    // The literals are split because a hex escape would otherwise swallow the "b". Two bytes of a
    // truncated sequence give one U+FFFD, not two.
    for (const auto& c : std::vector<Case>{{"a\xFF" "b", "a\uFFFD" "b"},
                                           {"\xE2\x82", "\uFFFD"},            // truncated 3-byte sequence
                                           {"\xE2\x82" "A", "\uFFFD" "A"},
                                           {"\xC3\xA9\xC3", "é\uFFFD"},
                                           {"ok", "ok"}}) {
        EXPECT_EQ(utf8::decode_lossy(c.in), c.out);
    }
}

TEST(Utf8, CountsAndTruncatesCodePoints) {
    // The string holds 2 + 2 + 4 bytes but three code points.
    EXPECT_EQ(utf8::length("éé😀"), 3u);
    EXPECT_EQ(utf8::truncate("éé😀x", 3), "éé😀");
    EXPECT_EQ(utf8::truncate("ab", 5), "ab");
}

}  // namespace
}  // namespace plyv

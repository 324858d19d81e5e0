// PCRE2 adapter: flags, Unicode word characters, replacement and empty matches.
#include <gtest/gtest.h>

#include "backend/support/regex.hpp"

namespace plyv {
namespace {

TEST(Regex, MultilineAndDotAll) {
    // kMultiline lets ^ and $ match at line breaks; the subject begins with "x", so without it
    // nothing would match.
    re::Regex line("^; key = (.+)$", re::kMultiline);
    auto m = line.find("x\n; key = value\n; other = 1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "value");
    re::Regex lazy("<a>.*?</a>", re::kDotAll);
    EXPECT_EQ(lazy.find("<a>1\n2</a><a>3</a>")->group(), "<a>1\n2</a>");
    // The same pattern without kDotAll fails, because the only pair of tags has a line break
    // between them.
    EXPECT_FALSE(re::Regex("<a>.*?</a>").search("<a>1\n2</a>"));
}

TEST(Regex, WordCharactersOfAnyScript) {
    EXPECT_TRUE(re::Regex(R"(^\w+$)").search("Ünïcødé漢字"));
    EXPECT_TRUE(re::Regex(R"(\s+-\s+\w[\w\s]*$)").search("0.20mm Standard - Würfel"));
}

TEST(Regex, ReplaceAllFirstAndEmptyMatches) {
    re::Regex digits(R"(\d+)");
    EXPECT_EQ(digits.replace("a1b22c", [](const re::Match& m) { return "<" + m.str() + ">"; }), "a<1>b<22>c");
    EXPECT_EQ(digits.replace_literal("a1b22c", "#", 1), "a#b22c");
    // x* matches empty at four places in "abc", before each letter and at the end, hence four
    // dashes.
    EXPECT_EQ(re::Regex("x*").replace_literal("abc", "-"), "-a-b-c-");
    EXPECT_EQ(digits.find_all("1 22 333").size(), 3u);
}

TEST(Regex, ToleratesInvalidUtf8Subjects) {
    // The literal is split so that the hex escape does not swallow the b as another digit.
    EXPECT_TRUE(re::Regex("b").search(std::string("a\xFF" "b")));
}

TEST(Regex, FullMatchAndBadPattern) {
    EXPECT_TRUE(re::Regex("[a-z]+").full_match("abc"));
    EXPECT_FALSE(re::Regex("[a-z]+").full_match("abc1"));
    EXPECT_THROW(re::Regex("("), re::PatternError);
}

}  // namespace
}  // namespace plyv

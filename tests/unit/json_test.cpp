// Settings map reading and the two fixed written forms.
#include <gtest/gtest.h>

#include "backend/support/json.hpp"

namespace plyv {
namespace {

// Text is parsed into values, and values are written back as the indented form, the one-line form,
// the shortest real and the plain text form. Key order and the kind of each number have to survive
// reading, since 1, 1.0, true and "1" would otherwise be written back alike or in another place.
TEST(JsonRead, KeepsKeyOrderAndNumberKinds) {
    auto v = json::parse(R"({"b": 1, "a": 1.0, "c": true, "d": "1"})");
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d"}));
    EXPECT_TRUE(v["b"].is_number_integer());
    EXPECT_TRUE(v["a"].is_number_float());
    EXPECT_TRUE(v["c"].is_boolean());
    EXPECT_TRUE(v["d"].is_string());
}

TEST(JsonRead, RefusesByteOrderMarkGarbageAndDeepNesting) {
    EXPECT_THROW(json::parse("\xEF\xBB\xBF{}"), json::ParseError);
    EXPECT_THROW(json::parse("{} x"), json::ParseError);
    // Unclosed brackets are an error at any depth; what matters is that so many of them end in a
    // ParseError and not in an exhausted stack. A hundred closed levels must still be read.
    EXPECT_THROW(json::parse(std::string(100000, '[')), json::ParseError);
    EXPECT_NO_THROW(json::parse(std::string(100, '[') + std::string(100, ']')));
}

// The number is far beyond 64 bits, so it can only be held as a real. Doubles near 1.2e29 lie
// about 1.8e13 apart, and the tolerance allows a few dozen such steps.
TEST(JsonRead, HugeWholeNumbersStayReadable) {
    auto v = json::parse(R"({"n": 123456789012345678901234567890})");
    ASSERT_TRUE(v["n"].is_number());
    EXPECT_NEAR(v["n"].get<double>(), 1.2345678901234568e29, 1e15);
}

// Plain notation runs from 0.0001 up to just below 1e16, and outside it the exponent has a sign
// and at least two digits. Whole values keep ".0" so that they read back as reals.
TEST(JsonWrite, ReprRealIsShortestRoundTrip) {
    struct Case { double value; const char* text; };
    for (auto c : std::vector<Case>{{0.2, "0.2"}, {5.0, "5.0"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
                                    {1e16, "1e+16"}, {1e15, "1000000000000000.0"}, {2.5e22, "2.5e+22"},
                                    {-12.75, "-12.75"}, {0.1 + 0.2, "0.30000000000000004"},
                                    {123456.0, "123456.0"}}) {
        EXPECT_EQ(json::shortest_real(c.value), c.text) << c.value;
    }
}

// Empty lists and maps stay on one line and no line break follows the last brace. Control
// characters are escaped, while the accented letter is written as it is.
TEST(JsonWrite, ProjectSettingsForm) {
    auto v = json::parse(R"({"a": "x\"\\\n\u0001é", "list": ["1", "2"], "empty": [], "obj": {}, "n": 3,
                             "r": 2.5e22, "b": false, "z": null, "nested": {"k": [1]}})");
    const char* expected =
        "{\n"
        "    \"a\": \"x\\\"\\\\\\n\\u0001é\",\n"
        "    \"list\": [\n"
        "        \"1\",\n"
        "        \"2\"\n"
        "    ],\n"
        "    \"empty\": [],\n"
        "    \"obj\": {},\n"
        "    \"n\": 3,\n"
        "    \"r\": 2.5e+22,\n"
        "    \"b\": false,\n"
        "    \"z\": null,\n"
        "    \"nested\": {\n"
        "        \"k\": [\n"
        "            1\n"
        "        ]\n"
        "    }\n"
        "}";
    EXPECT_EQ(json::write_pretty(v), expected);
}

TEST(JsonWrite, OneLineFormEscapesNonAscii) {
    auto v = json::parse(R"({"filament_colors": ["#FF0000"], "ids": ["Über 😀"], "first_extruder": 0,
                             "is_seq_print": false})");
    EXPECT_EQ(json::write_line(v),
              R"({"filament_colors": ["#FF0000"], "ids": ["\u00dcber \ud83d\ude00"], "first_extruder": 0, )"
              R"("is_seq_print": false})");
}

// Text comes without quotes, and true and null take Python's spelling, not JSON's.
TEST(JsonText, TextFormFollowsPythonStr) {
    EXPECT_EQ(json::text_form(json::Value("abc")), "abc");
    EXPECT_EQ(json::text_form(json::Value(42)), "42");
    EXPECT_EQ(json::text_form(json::Value(0.2)), "0.2");
    EXPECT_EQ(json::text_form(json::Value(true)), "True");
    EXPECT_EQ(json::text_form(json::Value(nullptr)), "None");
}

}  // namespace
}  // namespace plyv

// G-code override policy: which keys count as G-code and how the environment switch lets them through.
#include "backend/rules/overrides_filter.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace plyv {
namespace {

// Sets or clears ALLOW_GCODE_OVERRIDES for one test and puts the old value back.
class OverridesFilter : public ::testing::Test {
protected:
    // Runs before each test, so every one starts with the switch unset, whatever the shell that
    // launched the tests exported.
    void SetUp() override {
        // saved_ takes a copy because the pointer from getenv may not survive the unsetenv that
        // follows.
        if (const char* old = std::getenv("ALLOW_GCODE_OVERRIDES")) saved_ = old;
        ::unsetenv("ALLOW_GCODE_OVERRIDES");
    }
    void TearDown() override {
        // A variable that was set but empty comes back as empty, since saved_ then holds "" and
        // still tests true.
        if (saved_) ::setenv("ALLOW_GCODE_OVERRIDES", saved_->c_str(), 1);
        else ::unsetenv("ALLOW_GCODE_OVERRIDES");
    }
    static void allow(const char* value) { ::setenv("ALLOW_GCODE_OVERRIDES", value, 1); }

private:
    // Empty means the variable was unset before the test, which differs from holding an empty
    // string.
    std::optional<std::string> saved_;
};

// Seven of the eleven keys have gcode as a whole segment. travel_speed, mygcode, gcodes and
// filename_format do not; the last has gcode in its value only, which must not count.
const Json kOverrides = {{"travel_speed", "300"},   {"machine_start_gcode", "G28"}, {"GCODE", "x"},
                         {"mygcode", 1},            {"gcode_flavor", "klipper"},     {"gcodes", true},
                         {"my_gcode_block", "M1"},  {"filename_format", "{a}.gcode"}, {"layer_gcode", "G1"},
                         {"Time_Lapse_GCode", "x"}, {"template_custom_gcode", nullptr}};

TEST_F(OverridesFilter, WithoutTheSwitchGcodeKeysAreRemovedAndOthersKeepOrderAndValues) {
    const Json before = kOverrides;
    Json out = rules::filter_overrides(kOverrides);
    EXPECT_EQ(out, (Json{{"travel_speed", "300"}, {"mygcode", 1}, {"gcodes", true}, {"filename_format", "{a}.gcode"}}));
    // Comparing the dumped text also pins the key order and the value types, so 1 must not become
    // "1".
    EXPECT_EQ(out.dump(), (Json{{"travel_speed", "300"}, {"mygcode", 1}, {"gcodes", true},
                                {"filename_format", "{a}.gcode"}}).dump());
    EXPECT_EQ(rules::filter_overrides(kOverrides), out);
    // The filter returns a new object; the shared constant must stay intact for the tests that
    // follow.
    EXPECT_EQ(kOverrides, before);
    EXPECT_EQ(rules::filter_overrides(Json::object()), Json::object());
}

// A key counts when one of its parts between underscores equals gcode in any letter case: x_gCode
// splits into x and gCode and matches, while gcode2 is a single different part.
TEST_F(OverridesFilter, IsGcodeKeyMatchesWholeSegmentsOnly) {
    for (const char* key : {"machine_start_gcode", "time_lapse_gcode", "gcode", "GCODE", "Gcode_x", "x_gCode",
                            "a_gcode_b", "layer_gcode", "_gcode_"}) {
        EXPECT_TRUE(rules::is_gcode_key(key)) << key;
    }
    for (const char* key : {"mygcode", "gcodes", "gcode2", "g_code", "travel_speed", "filename_format", ""}) {
        EXPECT_FALSE(rules::is_gcode_key(key)) << key;
    }
}

// Surrounding whitespace and letter case are ignored, so "\ttrue\n" reads as true. The dump must
// then equal the input exactly, G-code keys included.
TEST_F(OverridesFilter, TruthyValuesLetEveryKeyThrough) {
    for (const char* value : {" On ", "1", "TRUE", "yes", "\ttrue\n", "on"}) {
        allow(value);
        EXPECT_TRUE(rules::allow_gcode_overrides()) << value;
        EXPECT_EQ(rules::filter_overrides(kOverrides).dump(), kOverrides.dump()) << value;
    }
}

// Only outer whitespace is dropped: "o n" keeps its inner space and stays off, as do other
// non-zero numbers such as 2.
TEST_F(OverridesFilter, OtherValuesKeepTheFilterOn) {
    for (const char* value : {"2", "enabled", "", "0", "false", "no", "y", "o n"}) {
        allow(value);
        EXPECT_FALSE(rules::allow_gcode_overrides()) << value;
        EXPECT_FALSE(rules::filter_overrides(kOverrides).contains("machine_start_gcode")) << value;
    }
}

// A result cached from the first call would fail the second check here, and would also leak
// between the tests of this fixture.
TEST_F(OverridesFilter, EnvironmentIsReadOnEveryCall) {
    EXPECT_FALSE(rules::allow_gcode_overrides());
    allow("yes");
    EXPECT_TRUE(rules::allow_gcode_overrides());
    ::unsetenv("ALLOW_GCODE_OVERRIDES");
    EXPECT_FALSE(rules::allow_gcode_overrides());
}

TEST_F(OverridesFilter, EnvTruthyFallsBackToTheDefaultOnlyWhenUnset) {
    ::unsetenv("PLYV_TEST_FLAG");
    EXPECT_FALSE(rules::env_flag_on("PLYV_TEST_FLAG"));
    // The default is parsed like a real value, trimmed and case-folded, so " Yes " turns the flag
    // on.
    EXPECT_TRUE(rules::env_flag_on("PLYV_TEST_FLAG", " Yes "));
    ::setenv("PLYV_TEST_FLAG", "", 1);
    EXPECT_FALSE(rules::env_flag_on("PLYV_TEST_FLAG", "true"));  // set but empty is off
    ::unsetenv("PLYV_TEST_FLAG");
}

}  // namespace
}  // namespace plyv

// Schema key filter and ceiling clamp, through their entry points and their number helpers.
#include "backend/stages/key_filter.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace plyv::stages {
namespace {

// Checks the two passes that fit a settings map to a target: filter_to_schema drops keys the
// target does not know, and clamp_numeric_ceilings lowers numbers to the reference's. Both return
// a new map with a list of events, and the tests compare the input with an earlier copy to show it
// was left alone. keys_of lists keys in iteration order, because the order of the settings must
// survive as well as their values. The last tests call to_float and preserve_type directly, for
// the reading and writing of single numbers.
std::vector<std::string> keys_of(const SettingsMap& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    return keys;
}

// ---- filter_to_schema

TEST(KeyFilter, KeepsSchemaKeepAndIdentityKeysAndDropsTheRestInSourceOrder) {
    // Dropped keys stand between kept ones, so a pass that regrouped the keys would fail the order
    // check below.
    SettingsMap source = {{"printer_model", "X1C"},           {"unknown_b", "1"},
                          {"layer_height", "0.2"},            {"custom_gcode_per_layer", "x"},
                          {"unknown_a", Json::array({"2"})},  {"nozzle_diameter", Json::array({"0.4"})}};
    const Json before = source;
    // The second argument is the schema and the third holds extra keys to keep. printer_model and
    // nozzle_diameter are in neither and pass as identity keys; not_in_source must not be added to
    // the result.
    auto [out, events] = filter_to_schema(source, {"layer_height", "not_in_source"}, {"custom_gcode_per_layer"});

    EXPECT_EQ(keys_of(out),
              (std::vector<std::string>{"printer_model", "layer_height", "custom_gcode_per_layer", "nozzle_diameter"}));
    EXPECT_EQ(out.at("nozzle_diameter"), Json::array({"0.4"}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key, "unknown_b");
    EXPECT_EQ(events[1].key, "unknown_a");
    EXPECT_EQ(events[0].reason, "not-in-target-schema");
    EXPECT_EQ(source, before);
}

// The keys the identity stage copies from the reference, and the process preset's name, pass whatever the schema;
// extruder_count, which the target slicer does not know, does not.
TEST(KeyFilter, IdentityKeysAreThePrintersAndTheProcessName) {
    EXPECT_EQ(IDENTITY_KEYS, (KeySet{"printer_settings_id", "printer_model", "printer_variant", "printable_area",
                                     "printable_height", "nozzle_diameter", "nozzle_type", "nozzle_volume",
                                     "compatible_printers", "compatible_printers_condition", "bed_exclude_area",
                                     "version", "print_settings_id"}));
    // Pins the size of the default set, so adding or removing a key there has to be matched here.
    EXPECT_EQ(DEFAULT_CLAMP_KEYS.size(), 26u);
    SettingsMap source = Json::object();
    for (const auto& key : IDENTITY_KEYS) source[key] = "v";
    source["extruder_count"] = 2;
    // With an empty schema and no keep set, a key can pass only by being an identity key.
    auto [out, events] = filter_to_schema(source, {});
    SettingsMap expected = source;
    expected.erase("extruder_count");
    EXPECT_EQ(out, expected);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].key, "extruder_count");
}

// ---- clamp_numeric_ceilings

struct ClampCase {
    const char* name;
    Json current;
    Json reference;
    Json expected;
    std::vector<report::ClampEvent> events;  // keys relative to "travel_speed"
};

// The fixture holds no state; it lets the Scalars and Lists suites share the one test body below.
class ClampTable : public ::testing::TestWithParam<ClampCase> {};

TEST_P(ClampTable, OneKey) {
    const auto& c = GetParam();
    // The tested key sits between two others, so removing it and adding it again at the end would
    // show in the key order.
    SettingsMap settings = {{"layer_height", "0.2"}, {"travel_speed", c.current}, {"z", "1"}};
    SettingsMap reference = {{"travel_speed", c.reference}};
    const Json before = settings;

    auto [out, events] = clamp_numeric_ceilings(settings, reference);

    // dump() tells 12 from 12.0; == also compares infinities, which dump() writes as null.
    EXPECT_EQ(out.at("travel_speed").dump(), c.expected.dump());
    EXPECT_EQ(out.at("travel_speed"), c.expected);
    // Signed 300 and unsigned 300 compare equal and dump alike, so only the type tells them apart.
    EXPECT_EQ(out.at("travel_speed").type(), c.expected.type());
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"layer_height", "travel_speed", "z"}));
    // Stops here on a different count, since the loop indexes both lists.
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].key, c.events[i].key);
        EXPECT_EQ(events[i].from_value.dump(), c.events[i].from_value.dump());
        EXPECT_EQ(events[i].to_value.dump(), c.events[i].to_value.dump());
        EXPECT_EQ(events[i].ceiling.dump(), c.events[i].ceiling.dump());
    }
    EXPECT_EQ(settings, before);
}

// The expected value is copied before current is moved from, and the empty event list requires
// that nothing is reported.
ClampCase unchanged(const char* name, Json current, Json reference) {
    Json expected = current;
    return {name, std::move(current), std::move(reference), std::move(expected), {}};
}

// Builds the single event of a scalar change, whose key has no index; lists spell out their events
// instead. The ceiling is reported as stored: "350" against "300.0" becomes "300", but the event
// still shows "300.0". The event is made before the arguments are moved from.
ClampCase changed(const char* name, Json current, Json reference, Json expected) {
    report::ClampEvent event{"travel_speed", current, expected, reference};
    return {name, std::move(current), std::move(reference), std::move(expected), {event}};
}

const double kInf = std::numeric_limits<double>::infinity();

// A ceiling counts only when it is a positive, finite number. A value above it is lowered, and a
// lone 0 or -1 counts as unset and takes it. The result keeps the kind of the value it replaces:
// text "250" under "12.5" becomes "12.5", while the whole number 250 under "12.7" becomes 12. The
// case names become test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Scalars, ClampTable,
    ::testing::Values(
        changed("AboveCeilingLowered", "500", "300", "300"),
        changed("UnsetZeroTakesReference", "0", "200", "200"),
        changed("UnsetMinusOneTakesReference", "-1", "200", "200"),
        unchanged("UnsetStaysWhenCeilingNotPositive", "-1", "0"),
        changed("RealTextCeiling", "250.5", "200.25", "200.25"),
        changed("FractionalCeilingKeepsFraction", "250", "12.5", "12.5"),
        unchanged("BelowRealCeilingStays", "250", "300.0"),
        unchanged("EqualStays", "300", "300"),
        changed("WholeRealCeilingWrittenWithoutPoint", "350", "300.0", "300"),
        changed("SixSignificantDigits", "2000000", "1234567.5", "1.23457e+06"),
        changed("SmallCeilingInExponentForm", "1", "0.00001", "1e-05"),
        changed("WhiteSpaceAroundNumber", " 500 ", "300", "300"),
        changed("ExponentText", "5e3", "1e3", "1000"),
        changed("WholeNumberTruncated", 250, "12.7", 12),
        changed("WholeNumberTruncatedTowardZero", 20, "12.7", 12),
        changed("RealNumberStaysReal", 250.0, "200", 200.0),
        changed("NumberCeilingKeptAsStored", "500", 300, "300"),
        changed("HugeUnsignedWholeNumber", Json(std::numeric_limits<std::uint64_t>::max()), "300", 300),
        changed("HugeCeilingKeepsEveryDigit", "0", "1e20", "100000000000000000000"),
        changed("HugeCeilingForWholeNumberBecomesUnsigned", 0, "1e19", Json(std::uint64_t{10000000000000000000u})),
        changed("WholeNumberBeyond64BitsKeptAsReal", 0, "1e30", 1e30),
        // 0 in an Orca-family profile means "machine limits": no ceiling, not a ceiling of 0.
        unchanged("ZeroCeilingIsNoCeiling", "10000", "0"),
        unchanged("ZeroNumberCeilingIsNoCeiling", 60, 0),
        unchanged("NegativeZeroCeilingIsNoCeiling", "5", "-0.0"),
        unchanged("NegativeCeilingIsNoCeiling", "500", "-12.7"),
        unchanged("TextNotANumber", "fast", "300"),
        unchanged("CeilingNotANumber", "500", "50%"),
        unchanged("BooleanIsNotANumber", true, "300"),
        unchanged("BooleanCeilingIsNotANumber", "500", false),
        unchanged("NullValue", nullptr, "300"),
        unchanged("MapValue", Json::object({{"a", "900"}}), "300"),
        unchanged("NanValue", "nan", "300"),
        unchanged("NanCeiling", "500", "nan"),
        unchanged("InfiniteCeilingNeverBelow", "500", "inf"),
        unchanged("UnsetMarkerDoesNotTakeAnInfiniteCeiling", "0", "inf"),
        unchanged("WholeNumberCannotTakeInfiniteCeiling", 0, "inf"),
        unchanged("WholeNumberCannotTakeMinusInfinity", 500, "-inf"),
        unchanged("MinusInfinityIsNoCeiling", 500.0, "-inf")),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Each element is held against the reference element at the same index, or the last one when the
// reference is shorter. In the mixed case, 700 under "350.5" becomes the whole number 350 and is
// reported as travel_speed[3], while the boolean, the word and the nested list pass through. A 0
// inside a list stays 0, unlike a lone one. A list against a scalar, or the reverse, is not
// clamped at all.
INSTANTIATE_TEST_SUITE_P(
    Lists, ClampTable,
    ::testing::Values(
        ClampCase{"ShortReferenceUsesLastElement",
                  Json::array({"500", "500"}),
                  Json::array({"300"}),
                  Json::array({"300", "300"}),
                  {{"travel_speed[0]", "500", "300", "300"}, {"travel_speed[1]", "500", "300", "300"}}},
        ClampCase{"UnsetMarkerNotReplacedInsideLists",
                  Json::array({"0", "500"}),
                  Json::array({"300", "300"}),
                  Json::array({"0", "300"}),
                  {{"travel_speed[1]", "500", "300", "300"}}},
        ClampCase{"PerIndexCeilingsAndMixedKinds",
                  Json::array({"900", true, "abc", 700, Json::array({"900"}), "100"}),
                  Json::array({"400", "300", "300", "350.5", "200", "200"}),
                  Json::array({"400", true, "abc", 350, Json::array({"900"}), "100"}),
                  {{"travel_speed[0]", "900", "400", "400"}, {"travel_speed[3]", 700, 350, "350.5"}}},
        ClampCase{"ZeroCeilingInListIsNoCeiling",
                  Json::array({"500", "500"}),
                  Json::array({"0", "300"}),
                  Json::array({"500", "300"}),
                  {{"travel_speed[1]", "500", "300", "300"}}},
        unchanged("ListAgainstScalar", Json::array({"500"}), "300"),
        unchanged("ScalarAgainstList", "500", Json::array({"300"})),
        unchanged("ListAgainstEmptyList", Json::array({"500"}), Json::array()),
        unchanged("ScalarAgainstEmptyList", "0", Json::array()),
        unchanged("EmptyListAgainstList", Json::array(), Json::array({"300"}))),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(KeyFilter, ClampTouchesOnlyClampKeysPresentOnBothSidesInSettingsOrder) {
    // layer_height is on both sides and above the reference, but it is not a default clamp key.
    // bridge_speed has no reference value to be held against.
    SettingsMap settings = {{"outer_wall_speed", "900"}, {"layer_height", "9"},  {"travel_speed", "900"},
                            {"bridge_speed", "900"},     {"support_speed", "0"}};
    // The order differs from the settings, so the events can match the expected list only by
    // following the settings. inner_wall_speed exists only here and must not be added.
    SettingsMap reference = {{"travel_speed", "300"}, {"layer_height", "0.2"}, {"outer_wall_speed", "200"},
                             {"support_speed", "150"}, {"inner_wall_speed", "300"}};

    auto [out, events] = clamp_numeric_ceilings(settings, reference);

    EXPECT_EQ(out, (SettingsMap{{"outer_wall_speed", "200"}, {"layer_height", "9"}, {"travel_speed", "300"},
                                {"bridge_speed", "900"}, {"support_speed", "150"}}));
    std::vector<std::string> keys;
    for (const auto& e : events) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"outer_wall_speed", "travel_speed", "support_speed"}));

    // A set passed here replaces the default one instead of extending it: travel_speed now stays
    // at 900.
    auto [custom, custom_events] = clamp_numeric_ceilings(settings, reference, {"layer_height"});
    EXPECT_EQ(custom.at("layer_height"), "0.2");
    EXPECT_EQ(custom.at("travel_speed"), "900");
    EXPECT_EQ(custom_events.size(), 1u);
}

// ---- number helpers

TEST(KeyFilter, ToFloatReadsNumbersAndNumericTextOnly) {
    struct Case {
        Json value;
        std::optional<double> expected;
    };
    // White space around a number is accepted, but other trailing text such as the percent sign
    // makes the whole text no number. Booleans do not count as 0 or 1, and an array is not
    // searched for a number.
    const std::vector<Case> cases = {
        {nullptr, std::nullopt},  {true, std::nullopt},      {false, std::nullopt},
        {5, 5.0},                 {-2.5, -2.5},              {" 3.5\n", 3.5},
        {"1e3", 1000.0},          {"abc", std::nullopt},     {"", std::nullopt},
        {"50%", std::nullopt},    {Json::array({"1"}), std::nullopt}, {Json::object(), std::nullopt},
        {"-inf", -kInf},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::to_float(&c.value), c.expected) << c.value.dump();
    // This is a null pointer, meaning no value at all; the first case above points to a JSON null.
    // Both give no number.
    EXPECT_EQ(detail::to_float(nullptr), std::nullopt);
    // NaN never equals itself, so it cannot stand in the table and is tested with isnan.
    Json nan_text = "nan";
    auto nan = detail::to_float(&nan_text);
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(KeyFilter, PreserveTypeWritesTheReplacedKind) {
    struct Case {
        Json replaced;
        double value;
        Json expected;
    };
    // The first member sets the kind to write. Text gets a whole value in plain digits, so 1e16 is
    // written out in full and -0.0 as "0"; a fraction gets six significant digits. A whole number
    // is cut toward zero, so -12.7 gives -12, and becomes a real when the value is beyond 64 bits,
    // as with 1e30.
    const std::vector<Case> cases = {
        {"1", 200.0, "200"},      {"1", 12.5, "12.5"},       {"1", 0.35, "0.35"},
        {"1", 1234567.5, "1.23457e+06"}, {"1", 0.0001, "0.0001"}, {"1", 0.00001, "1e-05"},
        {"1", -3.0, "-3"},        {"1", -0.0, "0"},          {"1", kInf, "inf"},
        {"1", 1e16, "10000000000000000"},
        {1, 12.7, 12},            {1, -12.7, -12},           {1, 1e30, 1e30},
        {1.5, 12.0, 12.0},        {1.5, 12.7, 12.7},
    };
    for (const auto& c : cases) {
        auto got = detail::preserve_type(c.replaced, c.value);
        // Stops before got is dereferenced, which an empty optional does not allow.
        ASSERT_TRUE(got.has_value()) << c.value;
        EXPECT_EQ(got->dump(), c.expected.dump()) << c.value;
        EXPECT_EQ(got->type(), c.expected.type()) << c.value;
    }
    // A whole number has no form for infinity or NaN, so there is nothing to write. Text can hold
    // infinity, as the "inf" case above shows.
    EXPECT_EQ(detail::preserve_type(1, kInf), std::nullopt);
    EXPECT_EQ(detail::preserve_type(1, std::nan("")), std::nullopt);
}

}  // namespace
}  // namespace plyv::stages

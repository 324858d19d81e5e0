// Slot map and advanced overrides as posted: accepted forms and the exact refusal texts.
#include "backend/converter/request_options.hpp"
#include "backend/stages/filament_slots.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/throws.hpp"

namespace plyv {
namespace {

// A lambda converts to this plain function pointer only if it captures nothing, so the lambdas
// below receive their text as an argument and keep any other input inside their body.
std::string refusal_of(void (*fn)(const char*), const char* text) {
    return testing::message_of<stages::RequestOptionError>([&] { fn(text); });
}

TEST(RequestOptions, SlotMapAcceptedForms) {
    using SlotMap = std::map<int, int>;
    // Blank text and an empty object both mean no mapping. Keys and text values may carry blanks
    // or quotes, and fractions are cut toward zero before the range check: 2.9 becomes 2, and -0.5
    // becomes 0 and so passes.
    const struct {
        const char* text;
        SlotMap expected;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"{}", {}},
        {" {\"0\": 2.9, \" 4 \": \"1\", \"5\": 0} ", {{0, 2}, {4, 1}, {5, 0}}},
        {"{\"-1\": 3, \"1\": -0.5}", {{-1, 3}, {1, 0}}},  // keys are the pipeline's business
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(converter::parse_slot_map(c.text), c.expected);
    }
}

TEST(RequestOptions, SlotMapRefusals) {
    auto parse = [](const char* t) { converter::parse_slot_map(t); };
    EXPECT_EQ(refusal_of(parse, "{\"0\": 4}"), "valeurs slot_map doivent etre 0-3");
    EXPECT_EQ(refusal_of(parse, "{\"0\": -1}"), "valeurs slot_map doivent etre 0-3");
    // 1e300 cannot be held in an int, yet it gets the range text, so its size has to be judged
    // before any narrowing to int.
    EXPECT_EQ(refusal_of(parse, "{\"0\": 1e300}"), "valeurs slot_map doivent etre 0-3");
    EXPECT_EQ(refusal_of(parse, "{\"a\": 1}"), "slot_map invalide: key 'a' is not a whole number");
    EXPECT_EQ(refusal_of(parse, "{\"0\": null}"), "slot_map invalide: value null is not a whole number");
    // Text must spell a whole number, so '1.5' is refused even though the bare number 2.9 is
    // accepted and cut to 2.
    EXPECT_EQ(refusal_of(parse, "{\"0\": \"1.5\"}"), "slot_map invalide: value '1.5' is not a whole number");
    // A boolean is not read as 0 or 1.
    EXPECT_EQ(refusal_of(parse, "{\"0\": true}"), "slot_map invalide: value true is not a whole number");
    EXPECT_EQ(refusal_of(parse, "[1, 2]"), "slot_map invalide: must be a JSON object");
    // A conversion failure is reported before any range failure.
    EXPECT_EQ(refusal_of(parse, "{\"0\": 9, \"x\": 1}"), "slot_map invalide: key 'x' is not a whole number");
    // Unquoted keys are not JSON. Just the start of the message is compared, because the parser's
    // own description follows it.
    EXPECT_EQ(refusal_of(parse, "{0: 1}").rfind("slot_map invalide: ", 0), 0u);
}

TEST(RequestOptions, PeopleSlotMapCountsFromOneAndRefusesWhatDoesNotExist) {
    testing::ScopedEnv english;
    english.set("PLYV_LOCALE", "en");
    using SlotMap = std::map<int, int>;
    EXPECT_EQ(converter::parse_people_slot_map(""), SlotMap{});
    // Both sides count from 1 and come back counting from 0: filament 5 on toolhead 1 gives {4,
    // 0}. A fraction is cut before the 1 is taken off, so 2.9 becomes 2 and then 1.
    EXPECT_EQ(converter::parse_people_slot_map(R"({"5": 1, " 6 ": "4", "1": 2.9})"), (SlotMap{{4, 0}, {5, 3}, {0, 1}}));
    auto parse = [](const char* t) { converter::parse_people_slot_map(t); };
    // Refusals quote the number as the user typed it, not the shifted index. 99999999999 does not
    // fit in 32 bits, so keys need a wider type until they are checked. As with the other parser,
    // the bad key 'x' is reported ahead of toolhead 9.
    const struct {
        const char* text;
        const char* refusal;
    } refusals[] = {
        {R"({"5": 0})", "--slot-map: 0 is not a toolhead: the U1 has toolheads 1 to 4"},
        {R"({"5": 5})", "--slot-map: 5 is not a toolhead: the U1 has toolheads 1 to 4"},
        {R"({"0": 1})", "--slot-map: 0 is not a filament: filaments count from 1"},
        {R"({"-2": 1})", "--slot-map: -2 is not a filament: filaments count from 1"},
        {R"({"99999999999": 1})", "--slot-map: 99999999999 is not a filament: filaments count from 1"},
        {R"({"5": 9, "x": 1})", "invalid slot_map: key 'x' is not a whole number"},
        {"[5]", "invalid slot_map: must be a JSON object"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal_of(parse, c.text), c.refusal);
    }
}

TEST(RequestOptions, SlotMapRefusalsSpeakTheUsersLanguage) {
    testing::ScopedEnv french;
    french.set("PLYV_LOCALE", "fr");
    auto parse = [](const char* t) { converter::parse_people_slot_map(t); };
    EXPECT_EQ(refusal_of(parse, R"({"1": 5})"), "--slot-map: 5 n'est pas une tête : la U1 a les têtes 1 à 4");
    EXPECT_EQ(refusal_of(parse, R"({"0": 1})"), "--slot-map: 0 n'est pas un filament : les filaments se comptent à partir de 1");
    // This check takes the map already counted from 0 and adds 1 for the message: index 8 is shown
    // as filament 9, while a project with 5 filaments accepts 0 to 4.
    auto fits = [](const char* project) { stages::check_slot_map_fits({{8, 0}}, 5, project); };
    EXPECT_EQ(refusal_of(fits, "coin.3mf"), "--slot-map: pas de filament 9 : coin.3mf a 5 filaments");
}

TEST(RequestOptions, AdvancedOverrides) {
    // The G-code key in the mapping below is dropped under the default policy, so the variable
    // must not be set by the environment.
    unsetenv("ALLOW_GCODE_OVERRIDES");
    // Empty values of several kinds, including 0 and false, count as no overrides; a value such as
    // 5 is refused further down.
    for (const char* nothing : {"", "[]", "0", "null", "{}", "false"}) {
        SCOPED_TRACE(nothing);
        EXPECT_EQ(converter::parse_advanced_overrides(nothing), Json::object());
    }
    // The G-code key disappears without an error, and the keys around it keep their order and
    // their kinds.
    EXPECT_EQ(converter::parse_advanced_overrides("brim_width: 5\nmachine_start_gcode: G28\nfuzzy_skin: 'none'\n"),
              Json({{"brim_width", 5}, {"fuzzy_skin", "none"}}));
    // JSON text goes through the same call. Numbers stay numbers and quoted numbers stay text, as
    // nothing is converted at this stage.
    EXPECT_EQ(converter::parse_advanced_overrides("{\"travel_speed\": \"300\", \"n\": 0.2}"),
              Json({{"travel_speed", "300"}, {"n", 0.2}}));

    auto parse = [](const char* t) { converter::parse_advanced_overrides(t); };
    EXPECT_EQ(refusal_of(parse, "5"), "advanced_overrides invalides: must be a mapping");
    EXPECT_EQ(refusal_of(parse, "- a\n- b"), "advanced_overrides invalides: must be a mapping");
    // The position counts from 1: the second colon is the fifth character.
    EXPECT_EQ(refusal_of(parse, "a: b: c"),
              "advanced_overrides invalides: mapping values are not allowed in this context (line 1, column 5)");
    // Non-finite numbers, at the top or inside a list, never reach the settings.
    EXPECT_EQ(refusal_of(parse, "brim_width: .nan"), "advanced_overrides invalides: brim_width is not a finite number");
    // The refusal names the top-level key, not the place inside its list.
    EXPECT_EQ(refusal_of(parse, "a: 1\nspeeds: [1, -.inf]"),
              "advanced_overrides invalides: speeds is not a finite number");
    // Quoted, the same characters are ordinary text and pass.
    EXPECT_EQ(converter::parse_advanced_overrides("brim_width: '.nan'"), Json({{"brim_width", ".nan"}}));
    // A bounded number of keys, so applying them stays cheap.
    std::string many;
    // The <= adds one key too many: 5001 lines against a limit of 5000.
    for (std::size_t i = 0; i <= converter::MAX_OVERRIDE_KEYS; ++i) many += "k" + std::to_string(i) + ": 1\n";
    EXPECT_EQ(refusal_of(parse, many.c_str()), "advanced_overrides invalides: more than 5000 keys");
    // Erasing from the last "k" removes the final line, which leaves exactly the permitted number.
    many.erase(many.rfind("k"));
    EXPECT_EQ(converter::parse_advanced_overrides(many).size(), converter::MAX_OVERRIDE_KEYS);
}

}  // namespace
}  // namespace plyv

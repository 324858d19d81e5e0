// YAML adapter: safe-loader scalar resolution, mapping rules, refusals with their messages, emission.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "backend/support/yaml.hpp"
#include "support/fixtures.hpp"
#include "support/throws.hpp"

namespace plyv {
namespace {

using Json = nlohmann::ordered_json;
using Kind = yaml::Node::Kind;

// Loads text for its failure alone: the parsed node is dropped and the message of the
// yaml::ParseError comes back, so that tests can compare a refusal whole, with its position.
std::string load_error(const std::string& text) {
    return plyv::testing::message_of<yaml::ParseError>([&] { yaml::load(text); });
}

// Json is ordered_json, which keeps members in insertion order, so the vector shows the order the
// loader put the keys in. The sorted default json type would hide an ordering mistake.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

TEST(YamlLoad, PlainScalarsResolveLikeASafeLoader) {
    struct Case {
        const char* text;
        Kind kind;
        Json value;
    };
    // Numbers follow YAML 1.1: 017 is octal, 1*8+7 = 15, while 08 has no octal reading and stays
    // text. Colons mean base 60: 1:30 is 60+30 = 90 and -190:20:30 is -(190*3600 + 20*60 + 30) =
    // -685230, but 1:60 is text because 60 is no base-60 digit. A plain float needs both a dot and
    // a signed exponent, so 1e5 and 1.0e5 are text.
    const std::vector<Case> cases = {
        {"~", Kind::Null, nullptr},
        {"null", Kind::Null, nullptr},
        {"Null", Kind::Null, nullptr},
        {"NULL", Kind::Null, nullptr},
        {"nUll", Kind::String, "nUll"},
        {"yes", Kind::Bool, true},
        {"No", Kind::Bool, false},
        {"ON", Kind::Bool, true},
        {"off", Kind::Bool, false},
        {"True", Kind::Bool, true},
        {"FALSE", Kind::Bool, false},
        {"yEs", Kind::String, "yEs"},
        {"y", Kind::String, "y"},
        {"n", Kind::String, "n"},
        {"10", Kind::Int, 10},
        {"-0", Kind::Int, 0},
        {"+1_000", Kind::Int, 1000},
        {"017", Kind::Int, 15},
        {"08", Kind::String, "08"},
        {"0o17", Kind::String, "0o17"},
        {"0x1F", Kind::Int, 31},
        {"-0b101", Kind::Int, -5},
        {"1:30", Kind::Int, 90},
        {"-190:20:30", Kind::Int, -685230},
        {"1:60", Kind::String, "1:60"},
        {"-9223372036854775808", Kind::Int, std::numeric_limits<std::int64_t>::min()},
        {"1e5", Kind::String, "1e5"},
        {"1.0e5", Kind::String, "1.0e5"},
        {"1.0e+5", Kind::Float, 100000.0},
        {"1.5E-3", Kind::Float, 0.0015},
        {"0.20", Kind::Float, 0.2},
        {"1.", Kind::Float, 1.0},
        {".5", Kind::Float, 0.5},
        {"-.5", Kind::String, "-.5"},
        {"1_0.2_5", Kind::Float, 10.25},
        {"1.2.3", Kind::String, "1.2.3"},
        {"1:30.5", Kind::Float, 90.5},
        {"2024-01-01", Kind::String, "2024-01-01"},
        {"<<", Kind::String, "<<"},
        {"'10'", Kind::String, "10"},
        {"\"yes\"", Kind::String, "yes"},
        {"''", Kind::String, ""},
        {"|\n  10\n", Kind::String, "10\n"},
        {"!!str 10", Kind::String, "10"},
        {"!!int \"10\"", Kind::Int, 10},
        {"!!float 10", Kind::Float, 10.0},
        {"!!float '1e5'", Kind::Float, 100000.0},
        {"!!bool \"YeS\"", Kind::Bool, true},
        {"!!null anything", Kind::Null, nullptr},
        {"!<tag:yaml.org,2002:str> 1.5", Kind::String, "1.5"},
    };
    for (const auto& c : cases) {
        // The text is resolved as a mapping value, in the place where real files have it. The
        // block literal case works here because its content is indented deeper than the key.
        const yaml::Node node = yaml::load(std::string("value: ") + c.text);
        const yaml::Node* value = node.get("value");
        ASSERT_NE(value, nullptr) << c.text;
        EXPECT_EQ(value->kind, c.kind) << c.text;
        const Json json = yaml::to_json(*value);
        // The type is compared apart from the value because nlohmann::json calls the integer 10
        // and the float 10.0 equal; the next check alone would miss an integer that came out as a
        // float.
        EXPECT_EQ(json.type(), c.value.type()) << c.text;
        EXPECT_EQ(json, c.value) << c.text;
    }
}

// The hostile reproducers: a 100,000-digit integer and 800 nested anchors that no alias uses; both refused at
// once instead of costing quadratic time or gigabytes of anchored copies. A long scalar is refused too.
TEST(YamlLoad, HostileScalarsAndAnchorsAreRefused) {
    auto hostile = [](const char* name) {
        return testing::read_file(testing::fixture(std::string("hostile/") + name));
    };
    EXPECT_EQ(load_error(hostile("bigint_100000.yaml")), "integer of more than 400 digits (line 1, column 13)");
    EXPECT_TRUE(load_error(hostile("anchors_d800_k50.yaml")).starts_with("anchors and aliases copy more than 1000000 nodes"));
    // 400 digits are the longest integer taken and 401 the shortest refused, so these two lines
    // fix both sides of the limit. The accepted one is far beyond 64 bits and still counts as Int.
    EXPECT_EQ(yaml::load("n: " + std::string(400, '9')).entries.at(0).second.kind, Kind::Int);
    EXPECT_EQ(load_error("n: " + std::string(401, '9')), "integer of more than 400 digits (line 1, column 4)");
    // (16 << 20) + 1 is 16777217, one byte over the limit. Column 4 is the opening quote, just
    // after "s: ".
    EXPECT_EQ(load_error("s: '" + std::string((16 << 20) + 1, 'x') + "'"),
              "scalar of more than 16777216 bytes (line 1, column 4)");
}

TEST(YamlLoad, InfinitiesNanAndBigIntegers) {
    const auto node = yaml::load("[.inf, -.Inf, .NaN, 99999999999999999999, 9223372036854775807]");
    // Asserted before the items are indexed, since a shorter sequence would make the accesses
    // below undefined.
    ASSERT_EQ(node.items.size(), 5u);
    EXPECT_EQ(node.items[0].real, std::numeric_limits<double>::infinity());
    EXPECT_EQ(node.items[1].real, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(node.items[2].real));
    // 99999999999999999999 is 10^20 - 1, more than an int64 can hold. The node stays an Int but
    // sets big_integer, keeps the exact digits in text and gives the nearest double, 1e20, in
    // real; JSON gets that double. The last item is the largest int64 and needs none of this.
    const auto& big = node.items[3];
    EXPECT_EQ(big.kind, Kind::Int);
    EXPECT_TRUE(big.big_integer);
    EXPECT_EQ(big.text, "99999999999999999999");
    EXPECT_EQ(big.real, 1e20);
    EXPECT_TRUE(yaml::to_json(big).is_number_float());
    EXPECT_FALSE(node.items[4].big_integer);
    EXPECT_EQ(node.items[4].integer, std::numeric_limits<std::int64_t>::max());
}

TEST(YamlLoad, EmptyDocumentsAreNull) {
    // A stream without any node is a null value and no error, whether it is empty, holds a comment
    // or has nothing but document markers.
    for (const char* text : {"", "# only a comment\n", "---\n", "---\n...\n"}) {
        EXPECT_TRUE(yaml::load(text).is_null()) << text;
    }
    EXPECT_EQ(yaml::load("---\nname: x\n...\n").get("name")->text, "x");
}

TEST(YamlLoad, MappingsKeepOrderAndLaterDuplicatesReplaceInPlace) {
    // The second b gives its value to the first one's place: the order stays b, a and b reads 3.
    const auto node = yaml::load("b: 1\na: 2\nb: 3\n");
    const Json json = yaml::to_json(node);
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(json["b"], 3);
    // 1, 1.0 and true are one key, as in the loader's dictionaries: the first key stays.
    const auto same = yaml::load("{1: a, 1.0: b, true: c, '1': d}");
    // Four pairs leave two entries. 1.0 and true each match the Int key 1, so its value goes from
    // a to b to c while the key node stays the Int; the quoted '1' is a String and stands apart.
    ASSERT_EQ(same.entries.size(), 2u);
    EXPECT_EQ(same.entries[0].first.kind, Kind::Int);
    EXPECT_EQ(same.entries[0].second.text, "c");
    EXPECT_EQ(same.entries[1].first.kind, Kind::String);
}

TEST(YamlLoad, GetFindsStringKeysOnly) {
    const auto node = yaml::load("{5: int, '5': text}");
    // Both keys read as "5" in text, but get() passes over the Int key, although it comes first,
    // and finds the quoted one.
    ASSERT_NE(node.get("5"), nullptr);
    EXPECT_EQ(node.get("5")->text, "text");
    EXPECT_EQ(node.get("6"), nullptr);
    // Asking a sequence for a key gives nullptr, the same answer as a missing key, so callers need
    // not test the kind first.
    EXPECT_EQ(yaml::load("[a]").get("a"), nullptr);
}

TEST(YamlLoad, TruthinessFollowsPython) {
    for (const char* text : {"~", "false", "0", "0.0", "''", "[]", "{}"}) {
        EXPECT_FALSE(yaml::load(text).has_content()) << text;
    }
    // '0' is text that isn't empty, so it counts as content where the number 0 does not. A list or
    // mapping counts by having entries, whatever their values, and an integer too big for int64
    // counts as well.
    for (const char* text : {"true", "-1", "0.5", "'0'", "[0]", "{a: ~}", "99999999999999999999"}) {
        EXPECT_TRUE(yaml::load(text).has_content()) << text;
    }
}

TEST(YamlLoad, AliasesCopyAnchoredNodesAndMergeKeysInsertFirst) {
    const auto node = yaml::load(
        "base: &b {speed: 40, fan: 100}\n"
        "other: &o {fan: 50, temp: 220}\n"
        "copy: *b\n"
        "rule:\n"
        "  note: own\n"
        "  <<: [*b, *o]\n"
        "  speed: 30\n");
    // The order expected for rule follows from merging the list backwards: o gives fan 50 and temp
    // 220, then b adds speed 40 and sets fan to 100 in place, then the own note is added and the
    // own speed 30 replaces 40. That leaves fan, temp, speed, note.
    const Json json = yaml::to_json(node);
    EXPECT_EQ(json["copy"], Json::parse(R"({"speed": 40, "fan": 100})"));
    // Merged entries come before the mapping's own; in a list the earlier mapping wins.
    EXPECT_EQ(json["rule"].dump(), R"({"fan":100,"temp":220,"speed":30,"note":"own"})");
    // Quoting takes the merge meaning away: '<<' is then an ordinary string key, and its scalar
    // value is no error.
    EXPECT_EQ(yaml::to_json(yaml::load("'<<': 1")).dump(), R"({"<<":1})");
}

TEST(YamlLoad, MapKeysBecomeTheirTextForm) {
    const Json json = yaml::to_json(
        yaml::load("{5: a, true: b, ~: c, 0.5: d, 1.0e+20: e, 2.0: f, 99999999999999999999: g, x: h}"));
    // JSON member names are strings, so other keys are written as Python's str() would write them:
    // True, None, 2.0 with its fraction kept, and the big integer with its exact digits rather
    // than its rounded double.
    EXPECT_EQ(keys_of(json), (std::vector<std::string>{"5", "True", "None", "0.5", "1e+20", "2.0",
                                                       "99999999999999999999", "x"}));
    // Keys equal only as text fold into one member in the first one's place.
    EXPECT_EQ(yaml::to_json(yaml::load("{5: a, x: b, '5': c}")).dump(), R"({"5":"c","x":"b"})");
}

TEST(YamlLoad, RefusesWithTheProblemAndItsPosition) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Lines and columns count from 1: in "b: c: d" the second colon is column 5. Where a message
    // has two positions, the first is where the enclosing construct or earlier item began and the
    // second is where the trouble was met. Bad UTF-8 is told by byte offset from 0 instead: in
    // "name: \xff" the bad byte is at 6.
    const std::vector<Case> cases = {
        {"a: 1\nb: c: d\n", "mapping values are not allowed in this context (line 2, column 5)"},
        {"a: 1\n- b\n",
         "while parsing a block mapping (line 1, column 1): did not find expected key (line 2, column 1)"},
        {"a: [1, 2\n",
         "while parsing a flow sequence (line 1, column 4): did not find expected ',' or ']' (line 2, column 1)"},
        {"a: 1\n---\nb: 2\n",
         "expected a single document in the stream (line 1, column 1): but found another document (line 2, "
         "column 1)"},
        {"cmd: !!python/object:os.system ls\n",
         "could not determine a constructor for the tag 'tag:yaml.org,2002:python/object:os.system' (line 1, "
         "column 6)"},
        {"a: !custom 5\n", "could not determine a constructor for the tag '!custom' (line 1, column 4)"},
        {"a: !!binary aGk=\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:binary' (line 1, "
                               "column 4)"},
        {"a: !!str [1]\n", "expected a scalar node, but found sequence (line 1, column 4)"},
        {"a: !!int ten\n", "invalid integer 'ten' (line 1, column 4)"},
        {"a: *nowhere\n", "found undefined alias 'nowhere' (line 1, column 4)"},
        {"a: &x [1, *x]\n", "found recursive alias 'x' (line 1, column 11)"},
        {"a: &x 1\nb: &x 2\n",
         "found duplicate anchor 'x'; first occurrence (line 1, column 4): second occurrence (line 2, column 4)"},
        {"? [a]\n: 1\n", "while constructing a mapping (line 1, column 1): found unhashable key (line 1, column 3)"},
        {"m:\n  <<: 1\n",
         "while constructing a mapping (line 2, column 3): expected a mapping or list of mappings for merging, "
         "but found scalar (line 2, column 7)"},
        {"name: \xff\n", "invalid leading UTF-8 octet #xff (position 6)"},
        {"name: caf\xc3", "incomplete UTF-8 octet sequence (position 9)"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

TEST(YamlLoad, DeepNestingIsRefusedWithoutCrashing) {
    // Bracket 1001 opens the first level over the limit, so the refusal falls at column 1001 and
    // the other 99,000 brackets are not descended into.
    EXPECT_EQ(load_error(std::string(100000, '[')), "collections nested deeper than 1000 levels (line 1, column 1001)");
    const std::string deepest = std::string(yaml::MAX_NESTING, '[') + std::string(yaml::MAX_NESTING, ']');
    EXPECT_EQ(yaml::load(deepest).kind, Kind::Seq);
    // An alias counts with the depth of what it copies.
    const std::string half = std::string(600, '[') + std::string(600, ']');
    // The mapping is one level, the 400 brackets bring it to 401, and the aliased value adds its
    // 600: 1001, one too many. Neither line is too deep by itself. "b: " and the brackets fill 403
    // columns, so the alias stands at column 404.
    EXPECT_EQ(load_error("a: &a " + half + "\nb: " + std::string(400, '[') + "*a" + std::string(400, ']')),
              "collections nested deeper than 1000 levels (line 2, column 404)");
}

TEST(YamlLoad, AliasExpansionIsCapped) {
    // Each level holds ten aliases of the previous one: level 5 would copy over a million nodes.
    std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // l0 is one sequence of ten scalars, 11 nodes. Each further level is one sequence around ten
    // copies of the one before: 111, 1,111, 11,111 and 111,111 nodes for l1 to l4.
    for (int level = 1; level <= 6; ++level) {
        const std::string previous = "*l" + std::to_string(level - 1);
        laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        // The sixth line is l5. "l5: &l5 [" fills nine columns and each "*l4, " five, so column 40
        // is its seventh alias. The earlier lines have copied 123,440 nodes and seven copies of l4
        // bring that to 901,217; the 123,455 nodes kept for anchors l0 to l4 take the sum past
        // 1,000,000.
        for (int i = 0; i < 10; ++i) laughs += (i ? ", " : "") + previous;
        laughs += "]\n";
    }
    // What the anchors keep counts as well, so the limit falls one alias earlier than the aliases alone would.
    EXPECT_EQ(load_error(laughs), "aliases expand to more than 1000000 nodes (line 6, column 40)");
    // Few nodes but long text: bounded by bytes too.
    const std::string text(1 << 20, 'x');
    std::string wide = "a: &a " + text + "\nb: [";
    // Each alias copies 1 MiB of text and the limit is 64 MiB. "b: [" is four columns and each
    // "*a, " four more, so column 257 is the 64th alias: its 64 MiB together with the 1 MiB the
    // anchor keeps is over the limit, where 63 copies just fit.
    for (int i = 0; i < 100; ++i) wide += (i ? ", " : "") + std::string("*a");
    wide += "]\n";
    EXPECT_EQ(load_error(wide), "aliases expand to more than 67108864 bytes of text (line 2, column 257)");
}

TEST(YamlEmit, RuleMappingGolden) {
    const Json rule = Json::parse(R"({"name": "TPU slow", "description": "Slower walls",
        "match": {"filament_type": "TPU"}, "overrides": {"outer_wall_speed": "40"},
        "priority": 10, "enabled": true})");
    // The speed is the JSON string "40" and must be quoted to come back as text, while the number
    // 10 stands bare.
    EXPECT_EQ(yaml::emit_block(rule),
              "name: TPU slow\n"
              "description: Slower walls\n"
              "match:\n"
              "  filament_type: TPU\n"
              "overrides:\n"
              "  outer_wall_speed: '40'\n"
              "priority: 10\n"
              "enabled: true\n");
}

TEST(YamlEmit, QuotesOnlyWhatWouldReadBackAsAnotherKind) {
    // 1e5 and 0o17 stay bare because the loader reads them as text anyway, while 0.20, yes and the
    // key 10 would change kind without quotes. Reals with an exponent get a ".0" before it, 1e-05
    // becoming 1.0e-05, since without the dot the loader would give back a string.
    const Json value = Json::parse(R"({"list": ["a", "b"], "empty_map": {}, "empty_list": [],
        "nested": {"k": [{"x": 1, "y": null}]},
        "texts": ["0.20", "yes", "", "1e5", "0o17", "2024-01-01", "ünï 🎉", "tab\there", "it's"],
        "10": false,
        "reals": [0.2, 5.0, 1e-05, 1e16, -0.0, 1e300]})");
    EXPECT_EQ(yaml::emit_block(value),
              "list:\n"
              "- a\n"
              "- b\n"
              "empty_map: {}\n"
              "empty_list: []\n"
              "nested:\n"
              "  k:\n"
              "  - x: 1\n"
              "    y: null\n"
              "texts:\n"
              "- '0.20'\n"
              "- 'yes'\n"
              "- ''\n"
              "- 1e5\n"
              "- 0o17\n"
              "- '2024-01-01'\n"
              "- ünï 🎉\n"
              "- \"tab\\there\"\n"
              "- it's\n"
              "'10': false\n"
              "reals:\n"
              "- 0.2\n"
              "- 5.0\n"
              "- 1.0e-05\n"
              "- 1.0e+16\n"
              "- -0.0\n"
              "- 1.0e+300\n");
}

TEST(YamlEmit, LoadGivesTheValueBack) {
    // The strings are picked to be misread when written carelessly: they look like numbers,
    // booleans or nulls, start with YAML indicators, have spaces or line breaks at the ends, hold
    // control characters, or are long enough to tempt an emitter to fold the line.
    const std::vector<Json> values = {
        "plain text",
        "",
        Json::parse(R"(["0.20", "10", "017", "0x1F", "1:30", "1.0e+5", ".inf", "~", "null", "yes", "No", "off", "y"])"),
        Json::parse(R"(["<<", "=", "-", "- a", "a: b", "#hash", "x #y", "[a]", "{a}", "*x", "&x", "!t", "%p", "@a", "?"])"),
        Json::parse(R"([" lead", "trail ", "  ", "line\nbreak", "end\n", "\n\n", "a\u0001b", "bell\u0007", "\\back"])"),
        Json::parse(R"(["'single'", "\"double\"", "mixed ' and \"", "ünïcødé", "日本語", "🎉 party 🎉", "\ue000🎉"])"),
        std::string(200, 'x') + " " + std::string(30, 'y'),
        Json::parse(R"(["word word word word word word word word word word word word word word word word word word"])"),
        Json::parse(R"({"": 1, "0.20": "yes", "null": null, "true": true, "k": [1, -2, 0.1, 1e-07, 2.5e+20]})"),
        Json::parse(R"({"deep": {"list": [[1, [2, {}]], {"a": [], "b": {"c": "d"}}], "n": -9223372036854775808}})"),
        Json::parse(R"([9223372036854775807, 0.30000000000000004, 123456789.125, false, null, {}])"),
        Json::parse(R"({"multi\nline key": "v", "key with: colon": "v", "long": "a\tb\nc d"})"),
    };
    for (const auto& value : values) {
        const std::string text = yaml::emit_block(value);
        // The dumps are compared rather than the values because a dump also shows member order and
        // tells 5 from 5.0, which json equality treats as the same number.
        EXPECT_EQ(yaml::to_json(yaml::load(text)).dump(), value.dump()) << text;
    }
    // Infinities and NaN can't go through the loop above: dump() writes them as null, which would
    // hide a lost value, and NaN is not even equal to itself.
    const auto infinite = yaml::load(yaml::emit_block(Json::array({std::numeric_limits<double>::infinity(),
                                                                    -std::numeric_limits<double>::infinity(),
                                                                    std::numeric_limits<double>::quiet_NaN()})));
    EXPECT_EQ(infinite.items[0].real, std::numeric_limits<double>::infinity());
    EXPECT_EQ(infinite.items[1].real, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(infinite.items[2].real));
}

TEST(YamlEmit, RefusesTextThatIsNotUtf8) {
    // 0xE9 opens a three-byte UTF-8 sequence but the string ends there. Building the Json value
    // does not check this, so it is emit_block that has to refuse.
    EXPECT_THROW(yaml::emit_block(Json{{"name", "caf\xe9"}}), yaml::EmitError);
}

}  // namespace
}  // namespace plyv

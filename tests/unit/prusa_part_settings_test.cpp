// PrusaSlicer objects' and volumes' own settings as the target's object and part settings, on a small project.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "backend/support/json.hpp"
#include "backend/support/xml.hpp"
#include "backend/writer/prusa_volumes.hpp"

namespace plyv::writer {
namespace {

using project::SlotRemap;

// Follows the settings that objects and volumes carry in a PrusaSlicer config into the target's
// model settings. prusa_volumes reads the config, split_prusa_volumes matches its volumes to the
// model's meshes, translate_part_settings renames the values, and add_split_parts writes them.
// Each step needs the result of the one before. mesh() builds bodies with a chosen number of
// triangles, because volumes claim their share of a mesh by triangle index. The last test covers
// prusa_object_layer_heights, which works from the config, the print settings and the model text
// alone.
std::string mesh(int triangles) {
    std::string out = "<mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>"
                      "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices><triangles>";
    // The same triangle is repeated because only the count matters here, not the shape.
    for (int i = 0; i < triangles; ++i) out += "<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>";
    return out + "</triangles></mesh>";
}

// a: one volume; b: a part, a modifier and a negative volume; c: volumes that do not match its mesh.
const std::string MODEL = "<model><resources><object id=\"1\" type=\"model\">" + mesh(1) +
                          "</object><object id=\"2\" type=\"model\">" + mesh(3) +
                          "</object><object id=\"3\" type=\"model\">" + mesh(2) +
                          "</object></resources><build><item objectid=\"1\"/><item objectid=\"2\"/>"
                          "<item objectid=\"3\"/></build></model>";

// firstid and lastid are inclusive triangle indexes. Object 2 has three triangles, and its volumes
// 0-0, 1-1 and 2-2 cover them exactly. Object 3 has two, but its second volume claims 1-7, so it
// cannot be split. Object 1 sets perimeters on both the object and its volume, to show which one
// wins.
const char* const MODEL_CONFIG = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
 <object id="1" instances_count="1">
  <metadata type="object" key="name" value="a"/>
  <metadata type="object" key="perimeters" value="3"/>
  <metadata type="object" key="layer_height" value="0.15"/>
  <volume firstid="0" lastid="0">
   <metadata type="volume" key="name" value="a.stl"/>
   <metadata type="volume" key="volume_type" value="ModelPart"/>
   <metadata type="volume" key="matrix" value="1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"/>
   <metadata type="volume" key="source_file" value="a.stl"/>
   <metadata type="volume" key="perimeters" value="5"/>
   <metadata type="volume" key="fill_density" value="30%"/>
  </volume>
 </object>
 <object id="2" instances_count="1">
  <metadata type="object" key="name" value="b"/>
  <metadata type="object" key="extruder" value="2"/>
  <metadata type="object" key="layer_height" value="0.25"/>
  <metadata type="object" key="first_layer_height" value="80%"/>
  <volume firstid="0" lastid="0">
   <metadata type="volume" key="name" value="b.stl"/>
   <metadata type="volume" key="volume_type" value="ModelPart"/>
  </volume>
  <volume firstid="1" lastid="1">
   <metadata type="volume" key="name" value="Generic-Box"/>
   <metadata type="volume" key="modifier" value="1"/>
   <metadata type="volume" key="volume_type" value="ParameterModifier"/>
   <metadata type="volume" key="source_is_builtin_volume" value="1"/>
   <metadata type="volume" key="extruder" value="0"/>
   <metadata type="volume" key="fill_density" value="100%"/>
   <metadata type="volume" key="perimeters" value="6"/>
   <metadata type="volume" key="wipe_into_support" value="1"/>
  </volume>
  <volume firstid="2" lastid="2">
   <metadata type="volume" key="name" value="Generic-Box"/>
   <metadata type="volume" key="volume_type" value="NegativeVolume"/>
   <metadata type="volume" key="fill_density" value="50%"/>
  </volume>
 </object>
 <object id="3" instances_count="1">
  <metadata type="object" key="name" value="c"/>
  <metadata type="object" key="fill_pattern" value="gyroid"/>
  <volume firstid="0" lastid="0">
   <metadata type="volume" key="volume_type" value="ModelPart"/>
  </volume>
  <volume firstid="1" lastid="7">
   <metadata type="volume" key="volume_type" value="ParameterModifier"/>
   <metadata type="volume" key="fill_density" value="90%"/>
  </volume>
 </object>
</config>
)";

// The target's settings before the parts are added: a filament number for each object and nothing
// else. The expected lists below therefore start with this entry for the objects.
const char* const MODEL_SETTINGS = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <object id="1">
   <metadata key="extruder" value="1"/>
  </object>
  <object id="2">
   <metadata key="extruder" value="2"/>
  </object>
  <object id="3">
   <metadata key="extruder" value="1"/>
  </object>
</config>
)";

// "key=value" of every metadata element of a node, in order.
std::vector<std::string> metadata_of(const xml::Node& node) {
    std::vector<std::string> out;
    // Only direct children are visited, so an object's list does not mix in the entries of its
    // parts.
    for (xml::Node m = node.child("metadata"); m; m = m.next_sibling("metadata")) {
        out.push_back(std::string(m.attribute("key").value()) + "=" + m.attribute("value").value());
    }
    return out;
}

TEST(PrusaPartSettings, ObjectsAndPartsCarryTheirOwnSettingsInTheTargetsNames) {
    const auto objects = prusa_volumes(MODEL_CONFIG);
    const VolumeSplit split = split_prusa_volumes(MODEL, objects);
    ASSERT_EQ(split.objects.size(), 1u);  // b only: a has one volume, c's volumes do not match its mesh
    // The last argument holds the print's own settings. Its layer height of 0.2 differs from
    // object b's 0.25 on purpose, so that a percentage taken from the wrong one shows: 80% of 0.25
    // is 0.2, while 80% of 0.2 would be 0.16.
    const PartSettings settings = translate_part_settings(objects, split.objects, "; layer_height = 0.2\n; perimeters = 2\n");
    // Every slot maps to itself, so a filament number in the result that differs from the volume's
    // own was inherited and not remapped.
    const SlotRemap remap{{1, 1}, {2, 2}};
    FilamentNumbers numbers(remap, 2);
    const std::string written = add_split_parts(MODEL_SETTINGS, split.objects, numbers, settings);
    auto doc = xml::Document::parse(written);
    // Has to stop the test, since the loops below start from the root. The written text is shown
    // on failure.
    ASSERT_TRUE(doc) << written;

    std::map<std::string, std::vector<std::string>> by_object;
    std::map<std::string, std::vector<std::string>> by_part;  // by part name and subtype
    for (xml::Node o = doc->root().child("object"); o; o = o.next_sibling("object")) {
        by_object[o.attribute("id").value()] = metadata_of(o);
        for (xml::Node p = o.child("part"); p; p = p.next_sibling("part")) {
            // The subtype is part of the key because two volumes of object 2 share the name
            // Generic-Box. It is enough, as no object here has two parts of one subtype.
            by_part[std::string(o.attribute("id").value()) + " " + p.attribute("subtype").value()] = metadata_of(p);
        }
    }
    // One volume: its settings over the object's, the whole object's.
    EXPECT_EQ(by_object["1"], (std::vector<std::string>{"extruder=1", "layer_height=0.15", "wall_loops=5",
                                                         "sparse_infill_density=30%"}));
    // The first layer's share is of the object's own layer height.
    EXPECT_EQ(by_object["2"], (std::vector<std::string>{"extruder=2", "layer_height=0.25", "initial_layer_print_height=0.2"}));
    // This volume names no extruder, so it is written with its object's number 2. The modifier
    // below says 0, which also ends as 2.
    EXPECT_EQ(by_part["2 normal_part"], (std::vector<std::string>{"name=b.stl", "extruder=2"}));
    // The target's order is fixed by the translation: the volume lists fill_density before
    // perimeters, yet wall_loops is written first.
    EXPECT_EQ(by_part["2 modifier_part"], (std::vector<std::string>{"name=Generic-Box", "extruder=2", "wall_loops=6",
                                                                     "sparse_infill_density=100%"}));
    // A negative volume prints nothing: its settings are nobody's.
    EXPECT_EQ(by_part["2 negative_part"], (std::vector<std::string>{"name=Generic-Box", "extruder=2"}));
    // Not split: the object keeps its own settings, its volumes' have no part to go to.
    EXPECT_EQ(by_object["3"], (std::vector<std::string>{"extruder=1", "sparse_infill_pattern=gyroid"}));

    // What is left behind is reported, except for bookkeeping such as matrix or source_file and
    // the settings of a negative volume.
    std::vector<std::string> left;
    for (const auto& n : settings.not_carried) left.push_back(n.object + ": " + n.source_key + " " + n.reason);
    // The two reasons differ: the target has no such setting, or the setting is known but the
    // object was not split, so there is no part to hold it. The part number tells volumes with
    // equal names apart and stands in for a missing name.
    EXPECT_EQ(left, (std::vector<std::string>{"b / Generic-Box (part 2): wipe_into_support no-equivalent",
                                              "c / (part 2): fill_density no-part"}));
    std::vector<std::string> carried;
    for (const auto& c : settings.carried) {
        // The number in the label keeps out the other Generic-Box, which is the third volume.
        if (c.object == "b / Generic-Box (part 2)") carried.push_back(c.source_key + "->" + c.target_key);
    }
    EXPECT_EQ(carried, (std::vector<std::string>{"perimeters->wall_loops", "fill_density->sparse_infill_density"}));
}

TEST(PrusaPartSettings, AProjectWithoutOwnSettingsWritesWhatItWroteBefore) {
    // A name and a volume type describe the object and are not print settings, so this config must
    // produce nothing to carry or to report.
    const char* const plain = R"(<config><object id="1"><metadata type="object" key="name" value="a"/>
      <volume firstid="0" lastid="0"><metadata type="volume" key="volume_type" value="ModelPart"/></volume></object></config>)";
    const auto objects = prusa_volumes(plain);
    const PartSettings settings = translate_part_settings(objects, {}, "");
    EXPECT_TRUE(settings.objects.empty());
    EXPECT_TRUE(settings.carried.empty());
    EXPECT_TRUE(settings.not_carried.empty());
    const SlotRemap remap{{1, 1}};
    FilamentNumbers numbers(remap, 1);
    // With nothing to add, the text must come back unchanged to the last byte, including its
    // whitespace.
    EXPECT_EQ(add_split_parts(MODEL_SETTINGS, {}, numbers, settings), MODEL_SETTINGS);
}

TEST(PrusaPartSettings, ObjectsThatDisagreeOnRaftLayersAllLoseTheirRaft) {
    auto config = [](const char* first, const char* second) {
        auto object = [](int id, const char* raft) {
            std::string out = " <object id=\"" + std::to_string(id) + "\"><metadata type=\"object\" key=\"name\" value=\"o" +
                              std::to_string(id) + "\"/>";
            // An empty argument leaves the entry out altogether, so the object has no raft setting
            // of its own instead of a blank one.
            if (*raft) out += std::string("<metadata type=\"object\" key=\"raft_layers\" value=\"") + raft + "\"/>";
            return out + "<volume firstid=\"0\" lastid=\"0\"/></object>\n";
        };
        return "<config>\n" + object(1, first) + object(2, second) + "</config>";
    };
    struct Case { const char* first; const char* second; const char* first_after; const char* second_after; };
    // An object without its own value counts with the print's 0, so 3 against nothing is a
    // disagreement. Only the objects that had a value are given a 0. The other one stays without
    // an entry and follows the print.
    const std::vector<Case> cases = {
        {"3", "3", "3", "3"},  // agreed: kept
        {"3", "", "0", ""},    // the second has none
        {"2", "4", "0", "0"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        const PartSettings settings = translate_part_settings(prusa_volumes(config(c.first, c.second)), {}, "; raft_layers = 0\n");
        // Gives an empty string both when the object has no settings and when it has some but no
        // raft, which is how the table writes "no entry".
        auto raft = [&](const char* id) {
            auto it = settings.objects.find(id);
            if (it == settings.objects.end()) return std::string();
            for (const auto& [key, value] : it->second) {
                if (key == "raft_layers") return value;
            }
            return std::string();
        };
        EXPECT_EQ(raft("1"), c.first_after);
        EXPECT_EQ(raft("2"), c.second_after);
        // The report must hold the value that was finally written. For 2 against 4 it has to say
        // 0, not the value found in the source. The object is found by its name, o1 or o2.
        for (const auto& carried : settings.carried) EXPECT_EQ(json::text_form(carried.value), raft(carried.object == "o1" ? "1" : "2"));
    }
}

// What the layer height stages read of a PrusaSlicer project before its model settings exist.
TEST(PrusaPartSettings, ObjectsLayerHeightsWithTheirBeds) {
    const char* const two = R"(<config>
 <object id="1"><metadata type="object" key="name" value="a"/><metadata type="object" key="layer_height" value="0.3"/></object>
 <object id="2"><metadata type="object" key="name" value="b"/></object>
</config>)";
    // The last three numbers of a transform are the position. Only the second object's x and the
    // application version vary, and those two decide whether it can lie on another bed.
    auto model = [](const char* application, const char* second_x) {
        return std::string("<model><metadata name=\"Application\">") + application +
               "</metadata><build><item objectid=\"1\" transform=\"1 0 0 0 1 0 0 0 1 100 100 0\"/>"
               "<item objectid=\"2\" transform=\"1 0 0 0 1 0 0 0 1 " + second_x + " 100 0\"/></build></model>";
    };
    const std::string bed = "; bed_shape = 0x0,250x0,250x210,0x210\n";
    // The expected text is compared with its exact indentation. Object b has no height of its own
    // and is listed without one.
    const std::string objects = " <object id=\"1\">\n  <metadata key=\"name\" value=\"a\"/>\n"
                                "  <metadata key=\"layer_height\" value=\"0.3\"/>\n </object>\n"
                                " <object id=\"2\">\n  <metadata key=\"name\" value=\"b\"/>\n </object>\n";
    // Plate numbers start at 1, and each plate here holds one object.
    auto plate = [](int id, const char* object) {
        return " <plate>\n  <metadata key=\"plater_id\" value=\"" + std::to_string(id) +
               "\"/>\n  <model_instance>\n   <metadata key=\"object_id\" value=\"" + object +
               "\"/>\n  </model_instance>\n </plate>\n";
    };
    struct Case {
        const char* name;
        std::string print;
        std::string model;
        std::string expected;
    };
    // The bed's diagonal is about 326.5, so the gap is about 98 and the second bed begins near x =
    // 348. At 400 object b lies on it, and at 200 it is still on the first. The older version has
    // one bed whatever the position. If the print's height is also 0.3, the objects agree and no
    // plates are written.
    const std::vector<Case> cases = {
        // b on the second bed: past 250 mm and the 98 mm gap (0.3 of the bed's diagonal).
        {"two beds", "; layer_height = 0.2\n" + bed, model("PrusaSlicer-2.9.0", "400"),
         "<config>\n" + plate(1, "1") + plate(2, "2") + objects + "</config>\n"},
        {"one bed", "; layer_height = 0.2\n" + bed, model("PrusaSlicer-2.9.0", "200"), "<config>\n" + objects + "</config>\n"},
        {"before multiple beds", "; layer_height = 0.2\n" + bed, model("PrusaSlicer-2.8.1", "400"),
         "<config>\n" + objects + "</config>\n"},
        {"same heights: the beds do not matter", "; layer_height = 0.3\n" + bed, model("PrusaSlicer-2.9.0", "400"),
         "<config>\n" + objects + "</config>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model is handed over as a callback, so it is fetched only if the beds have to be
        // worked out.
        EXPECT_EQ(prusa_object_layer_heights(two, c.print, [&] { return c.model; }), c.expected);
    }
    // No object of its own height: nothing, the model unread.
    bool read = false;
    // The flag changes only when the callback runs, so the test can tell an unread model from one
    // that was read and ignored.
    EXPECT_EQ(prusa_object_layer_heights(R"(<config><object id="1"/></config>)", bed, [&] { read = true; return std::string(); }), "");
    EXPECT_FALSE(read);
}

}  // namespace
}  // namespace plyv::writer

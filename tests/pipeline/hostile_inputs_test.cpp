// The crafted reproducers of fixtures/hostile/ through the whole conversion: each ends in its exact refusal, or in
// an output archive that is sound (every member intact, every XML member well-formed, no non-finite number).
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "backend/converter/converter.hpp"
#include "backend/converter/request_options.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/stages/swap_pauses.hpp"
#include "backend/support/json.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"
#include "support/fixtures.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

fs::path hostile(const std::string& name) { return testing::fixture("hostile/" + name); }

struct HostileCase {
    const char* file;
    std::function<void(stages::ConversionSettings&)> options;  // what the reproducer needs besides the file
    std::optional<std::string> refusal;                // the exact message, or nothing for a sound output
    std::function<void(const converter::ConversionResult&, const zip::Reader&)> check = nullptr;
};

void none(stages::ConversionSettings&) {}

// Every member intact, every XML member well-formed, the settings free of non-finite numbers.
void expect_sound_archive(const zip::Reader& out) {
    // verify takes pointers to the reader's own entries, which stay valid as long as the reader
    // does.
    std::vector<const zip::EntryInfo*> all;
    for (const auto& entry : out.entries()) all.push_back(&entry);
    EXPECT_NO_THROW(out.verify(all));
    for (const auto& entry : out.entries()) {
        // Two members named .config hold XML and are checked as such. The other .config members
        // get the search for non-finite numbers instead.
        const bool xml_member = text::ends_with(entry.name, ".model") || text::ends_with(entry.name, ".xml") ||
                                entry.name == "Metadata/model_settings.config" ||
                                entry.name == "Metadata/slice_info.config";
        const std::string data = out.read(entry);
        if (xml_member) {
            EXPECT_TRUE(xml::is_well_formed(data)) << entry.name << " is not well-formed";
        }
        if (text::ends_with(entry.name, ".config") && !xml_member) {
            // This is a plain text search, so the letters NaN or Infinity inside any string value
            // would fail it too.
            EXPECT_FALSE(text::contains(data, "NaN") || text::contains(data, "Infinity")) << entry.name;
        }
    }
}

std::vector<HostileCase> hostile_cases() {
    return {
        {"passthrough_min.3mf", none, "passthrough_min.3mf is not a valid zip"},
        {"enoent_min.3mf", none, "enoent_min.3mf is not a valid zip"},
        {"declared_4gb.3mf", none, "declared_4gb.3mf is not a valid zip"},
        {"bad_utf8.3mf", none, "bad_utf8.3mf has malformed project_settings.config"},
        {"slots_400k.3mf", none, "slots_400k.3mf lists 400000 filaments; no slicer supports more than 256"},
        {"prusa_objects_20k.3mf", none, std::nullopt,
         [](const converter::ConversionResult&, const zip::Reader& out) {
             EXPECT_TRUE(text::contains(out.read("Metadata/model_settings.config"), "<object id=\"1\">"));
         }},
        {"dup_paint_color.3mf", none, std::nullopt,
         [](const converter::ConversionResult&, const zip::Reader& out) {
             EXPECT_TRUE(text::contains(out.read("3D/3dmodel.model"), "v3=\"2\" paint_color=\"4\"/>"));
         }},
        {"gt_in_model_attribute.3mf", none, std::nullopt,
         [](const converter::ConversionResult&, const zip::Reader& out) {
             EXPECT_TRUE(text::contains(out.read("3D/3dmodel.model"), "note=\"a>b\" xmlns:BambuStudio="));
         }},
        {"attr_pattern_in_text.3mf", none, std::nullopt,
         [](const converter::ConversionResult&, const zip::Reader& out) {
             EXPECT_TRUE(text::contains(out.read("3D/3dmodel.model"), "<metadata name=\"Title\">cube slic3rpe:x=\"</metadata>"));
         }},
        {"nonfinite_source.3mf",
         [](stages::ConversionSettings& s) {
             s.advanced_overrides = converter::parse_advanced_overrides(testing::read_file(hostile("overrides_nan.yaml")));
         },
         "advanced_overrides invalides: brim_width is not a finite number"},
        {"swap_inf.3mf",
         [](stages::ConversionSettings& s) {
             s.insert_swap_pauses = true;
             s.slot_map = converter::parse_slot_map(R"({"4": 0})");
         },
         "custom_gcode_per_layer.xml: top_z '-inf' is not a finite number"},
        {"dom_64mb.3mf", none,
         "dom_64mb.3mf: Metadata/project_settings.config is too large (64 MB; settings documents are at most 4 MB)"},
    };
}

TEST(HostileInputs, EachEndsInItsRefusalOrASoundOutput) {
    const std::string reference = (testing::source_dir() / "profiles" / "0.20mm Standard - Cube.3mf").string();
    for (const auto& c : hostile_cases()) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        converter::ConvertArgs args;
        args.source_path = hostile(c.file).string();
        args.reference_path = reference;
        args.output_path = (dir / "out.3mf").string();
        args.settings.apply_rules = false;
        std::optional<converter::ConversionResult> result;
        std::string refused;
        try {
            c.options(args.settings);
            result = converter::convert(args);
        } catch (const project::ProfileLoadError& e) {
            refused = e.what();
        } catch (const stages::RequestOptionError& e) {
            refused = e.what();
        } catch (const stages::SwapPlanError& e) {
            refused = e.what();
        }
        if (c.refusal) {
            EXPECT_EQ(refused, *c.refusal);
            continue;
        }
        ASSERT_TRUE(result) << refused;
        const zip::Reader out(args.output_path);
        expect_sound_archive(out);
        if (c.check) c.check(*result, out);
    }
}

}  // namespace
}  // namespace plyv

// Every real project of the shared fixtures through the whole conversion, checked against what it should become.
#include <algorithm>
#include <map>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "backend/writer/archive_writer.hpp"
#include "backend/converter/converter.hpp"
#include "backend/stages/identity.hpp"
#include "backend/stages/gcode_swapper.hpp"
#include "backend/stages/key_filter.hpp"
#include "backend/project/option_groups.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/zip.hpp"
#include "support/fixtures.hpp"
#include "support/real_projects.hpp"
#include "support/throws.hpp"

namespace plyv {
namespace {

namespace fs = std::filesystem;
using plyv::testing::TempDir;

// This path is relative to the shared fixtures folder. Both users copy the archive before
// converting: the suite keeps the file name, and the slot map test renames the copy to u1.3mf.
const char* U1_PROJECT = "snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf";
// The refusal as it reads after the file name. The sliced branch puts the source's file name in
// front and compares the whole text, so a change of wording in the converter has to be made here
// too.
const std::string SLICED_MESSAGE =
    " appears to be a sliced G-code 3MF with no model geometry. Upload the original project .3mf instead; if you "
    "only have STL/model files, open them in a slicer and export a project .3mf first.";

// One conversion to run. The name serves twice, as the test's name and as the stem of its output
// file in the shared folder, so it has to be unique and made of letters, digits and underscores.
struct RealCase {
    fs::path source;
    bool bambu;
    std::string reference;  // a bundled Bambu profile in the Bambu mode, else the copied U1 project
    std::string name;
};

// GoogleTest finds this by argument-dependent lookup and prints the result beside a failing case;
// without it a failure would show the struct as raw bytes.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.source.filename().string() << (c.bambu ? " (Bambu mode)" : ""); }

std::vector<RealCase> real_cases() {
    std::vector<RealCase> cases;
    for (const auto& path : plyv::testing::all_fixture_archives()) {
        const std::string relative = fs::relative(path, plyv::testing::fixtures_dir()).string();
        if (text::starts_with(relative, "presets/")) continue;
        std::string name;
        for (char c : path.stem().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        cases.push_back({path, false, "", name});
        if (text::starts_with(relative, "bambu/")) {
            const std::string printer = project::read_source_settings(path.string()).first.value("printer_model", "");
            // Always towards another printer than the project's own.
            cases.push_back({path, true,
                             printer == "Bambu Lab A1" ? "Bambu Lab P1S 0.4 nozzle - Cube.3mf"
                                                       : "Bambu Lab A1 0.2 nozzle - Cube.3mf",
                             name + "_bambu"});
        }
    }
    return cases;
}

// Returns a pointer into the map, good only while the map lives unchanged. Null means that the key
// is absent; a key holding a JSON null still gives a pointer.
const Json* find(const SettingsMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// A missing key and a value that is not a list both count as 0, so expecting a size above zero
// also checks that the value is a list.
int list_size(const SettingsMap& map, const std::string& key) {
    const Json* v = find(map, key);
    return v && v->is_array() ? static_cast<int>(v->size()) : 0;
}

// Tells a setting that says something from one that is merely present: null, false, the number 0,
// an empty string and an empty list all count as nothing. A list is judged by its length alone, so
// [""] has content, and so has the string "0".
bool has_content(const Json* v) {
    if (!v || v->is_null()) return false;
    if (v->is_string() || v->is_array() || v->is_object()) return !v->empty() && !(v->is_string() && v->get<std::string>().empty());
    if (v->is_boolean()) return v->get<bool>();
    return v->get<double>() != 0.0;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The slot count each conversion ends with, read off the source. A U1 conversion keeps the filaments the model
// prints with (its objects', parts' and painted filaments); the Bambu mode keeps every listed filament.
const std::map<std::string, int> SLOT_COUNTS = {
    {"A1_Azura_V2_4_12_X1", 4},           // parts on all four
    {"A1_Azura_V2_4_12_X1_bambu", 4},
    {"CrealityToleranceTest", 1},         // two listed; the object on 1
    {"CubesWithAll5Modifiers", 1},        // one filament
    {"CubesWithAll5Modifiers_bambu", 1},
    {"Orca_stringhell", 1},
    {"PeggyPalette38_Mini_BRYW", 4},      // four physical, all blended by its mixed filaments
    {"TagCustomization", 2},              // six listed; parts on 3 and 5
    {"TagCustomization_bambu", 6},
    {"UMS5_frame", 1},
    {"a1mini_three_plates", 1},           // three listed; every object on 1
    {"a1mini_three_plates_bambu", 3},
    {"arc", 1},                           // four listed; every object on 1
    {"cura511_ender3_walls", 1},
    {"dodeca_chain_loop_color", 1},
    {"h2d_two_nozzle_variants", 1},       // four listed; every object on 3
    {"h2d_two_nozzle_variants_bambu", 4},
    {"modifierGroup", 1},
    {"modifierGroup_bambu", 1},
    {"multicolor_test_coin", 4},          // five listed; parts on 1 to 4, the TPU unused
    {"multicolor_test_coin_bambu", 5},
    {"p1s_0_6_nozzle_0_48_layer", 2},     // objects on 1, painted with 2
    {"production_17_model_files", 1},     // no filament list: one slot
    {"prusaslicer29_five_beds_modifiers", 1},
    {"prusaslicer29_mmu3_painted_repeated_members", 5},  // five listed; tops on 1, logo and digit modifiers on 2 to 5
    {"pyramid_vertexcolor", 1},
    {"seam_test_object", 1},
    {"slicr3d_prusaslicer261_CR_3D_Calibration_Cube", 1},
    {"superslicer_CR_3D_Dual_Calibration_Cube_Extruder", 1},
    {"superslicer_IDEX_Calibration", 2},  // volumes on both
    {"superslicer_Temperature_calibration", 1},
    {"zfish_molds_print_settings", 1},
};

int stated_slot_count(const RealCase& c) {
    const auto found = SLOT_COUNTS.find(c.name);
    EXPECT_NE(found, SLOT_COUNTS.end()) << "how many slots does " << c.name << " end with?";
    return found == SLOT_COUNTS.end() ? -1 : found->second;
}

// Snapmaker Orca's mixed filaments, numbered after the physical ones.
int mixed_count(const SettingsMap& settings) {
    const Json* value = find(settings, "mixed_filament_definitions");
    if (!value || !value->is_string()) return 0;
    int n = 0;
    for (const auto& d : text::split(value->get<std::string>(), ";")) n += text::trim(d).empty() ? 0 : 1;
    return n;
}

bool stripped_member(const std::string& name, bool bambu) {
    using namespace writer;
    return is_slice_artifact(name) ||
           (!bambu && std::find(BAMBU_ONLY_FILES.begin(), BAMBU_ONLY_FILES.end(), name) != BAMBU_ONLY_FILES.end()) ||
           std::find(PRUSA_ONLY_FILES.begin(), PRUSA_ONLY_FILES.end(), name) != PRUSA_ONLY_FILES.end() ||
           text::starts_with(name, "Cura/");
}

// The limits start inside out, so the first point sets all four of them. A bed that was given no
// point contains no position at all, and each item checked against it fails.
struct Bed {
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
};

Bed bed_of(const Json& area) {
    Bed bed;
    for (const auto& point : area) {
        // A corner is written as "XxY": the points "0.5x1" and "270.5x271" give x from 0.5 to
        // 270.5 and y from 1 to 271. For a round bed this yields the rectangle around its outline.
        auto xy = text::split(point.get<std::string>(), "x");
        const double x = *text::parse_real(xy.at(0)), y = *text::parse_real(xy.at(1));
        bed = {std::min(bed.min_x, x), std::min(bed.min_y, y), std::max(bed.max_x, x), std::max(bed.max_y, y)};
    }
    return bed;
}

class RealProjects : public ::testing::TestWithParam<RealCase> {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempDir;
        u1_reference_ = (folder_->path() / fs::path(U1_PROJECT).filename()).string();
        fs::copy_file(plyv::testing::fixture(U1_PROJECT), u1_reference_);
        rules_ = rules::load_rules(plyv::testing::source_dir() / "rules_seed");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static TempDir* folder_;
    static std::string u1_reference_;
    static std::vector<rules::RuleDefinition> rules_;
};
TempDir* RealProjects::folder_ = nullptr;
std::string RealProjects::u1_reference_;
std::vector<rules::RuleDefinition> RealProjects::rules_;

TEST_P(RealProjects, ConvertsToAValidTargetProject) {
    const RealCase& c = GetParam();
    const std::string reference_path =
        c.bambu ? (plyv::testing::source_dir() / "bambu_profiles" / c.reference).string() : u1_reference_;
    const std::string output = (folder_->path() / (c.name + "-out.3mf")).string();
    stages::ConversionSettings settings;
    settings.reference_profile = fs::path(reference_path).stem().string();

    log::Capture quiet;
    const bool sliced = c.source.parent_path().filename() == "sliced";
    if (sliced) {
        try {
            converter::convert({c.source.string(), reference_path, output, settings, rules_, c.bambu});
            FAIL() << "a sliced output was converted";
        } catch (const project::ProfileLoadError& e) {
            EXPECT_EQ(e.what(), c.source.filename().string() + SLICED_MESSAGE);
        }
        return;
    }
    if (c.source.stem() == "only_3dmodel_file" || c.source.stem() == "beam-lattice-only") {
        // Its model holds no object, or only a beam lattice: nothing to print, so no output.
        const LanguageScope french(Language::fr);
        const bool beams = c.source.stem() == "beam-lattice-only";
        EXPECT_REFUSAL(converter::convert({c.source.string(), reference_path, output, settings, rules_, c.bambu}),
                       project::ProfileLoadError, beams ? "nothing-printable-beams-and-extensions" : "empty-model",
                       beams ? plyv::testing::beam_lattice_refusal().at("fr")
                             : "only_3dmodel_file.3mf ne contient aucun objet : son modèle 3D est vide, il n'y a rien à "
                               "imprimer. Ouvrez le projet dans votre trancheur, ajoutez-y les objets puis "
                               "enregistrez-le.");
        EXPECT_FALSE(fs::exists(output));
        return;
    }
    const auto result = converter::convert({c.source.string(), reference_path, output, settings, rules_, c.bambu});
    const report::ConversionReport& report = result.diff;

    EXPECT_EQ(std::system(("unzip -tqq '" + output + "' > /dev/null").c_str()), 0);

    const SettingsMap source = project::read_source_settings(c.source.string()).first;
    const SettingsMap reference = project::read_project_settings(reference_path);
    const SettingsMap out = project::read_project_settings(output);
    const std::vector<std::string> source_names = zip::Reader(c.source.string()).names();
    const std::vector<std::string> output_names = zip::Reader(output).names();

    // The reference's schema, identity and G-code blocks.
    for (auto it = reference.begin(); it != reference.end(); ++it) EXPECT_TRUE(out.contains(it.key())) << it.key();
    EXPECT_EQ(out.value("printer_model", Json()), reference["printer_model"]);
    for (const auto& key : stages::GCODE_KEYS) {
        if (reference.contains(key)) { EXPECT_EQ(out[key], reference[key]) << key; }
        else EXPECT_FALSE(out.contains(key)) << key;
    }

    // The printer half is the target's: every printer-owned and per-extruder value, so the extruder count is the
    // printer's (four toolheads on the U1, one nozzle on the Bambu targets) whatever the filament count.
    // Every per-extruder list holds one entry per toolhead, but default_filament_profile, which the genuine U1
    // project saves once as its reference does.
    const int toolheads = c.bambu ? 1 : 4;
    for (auto it = reference.begin(); it != reference.end(); ++it) {
        if (!project::belongs_to_printer(it.key())) continue;
        if (project::owner_of(it.key()) == project::OptionOwner::extruder && it->is_array() && !it->empty() &&
            it.key() != "default_filament_profile") {
            ASSERT_EQ(list_size(out, it.key()), toolheads) << it.key();
            for (int i = 0; i < toolheads; ++i) {
                EXPECT_EQ(out[it.key()][i], i < static_cast<int>(it->size()) ? (*it)[i] : it->front()) << it.key();
            }
        } else {
            EXPECT_EQ(out[it.key()], *it) << it.key();
        }
    }
    if (!c.bambu) { EXPECT_EQ(list_size(out, "default_filament_profile"), 1); }
    EXPECT_EQ(list_size(out, "nozzle_diameter"), toolheads);
    EXPECT_EQ(out["gcode_flavor"], reference["gcode_flavor"]);
    EXPECT_EQ(out["single_extruder_multi_material"], reference["single_extruder_multi_material"]);
    EXPECT_EQ(out["print_compatible_printers"], reference["print_compatible_printers"]);

    // Every per-filament list fitted to the slot count (Bambu references keep several entries per slot in some),
    // and the slot-shaped tables with it.
    const int n_target = stated_slot_count(c);
    const int n_ref_slots = list_size(reference, "filament_settings_id");
    for (auto it = out.begin(); it != out.end(); ++it) {
        if (!project::is_per_filament(it.key()) || !it->is_array()) continue;
        int per_slot = 1;
        const int ref_len = list_size(reference, it.key());
        if (c.bambu && n_ref_slots > 0 && ref_len % n_ref_slots == 0 && ref_len / n_ref_slots > 1 &&
            !has_content(find(source, it.key()))) {
            per_slot = ref_len / n_ref_slots;
        }
        if (!it->empty() || has_content(find(source, it.key()))) {
            EXPECT_EQ(static_cast<int>(it->size()), n_target * per_slot) << it.key();
        }
    }
    if (out.contains("flush_volumes_matrix")) { EXPECT_EQ(list_size(out, "flush_volumes_matrix"), n_target * n_target); }
    if (out.contains("flush_volumes_vector")) { EXPECT_EQ(list_size(out, "flush_volumes_vector"), 2 * n_target); }
    for (const char* key : {"inherits_group", "different_settings_to_system"}) {
        if (out.contains(key)) { EXPECT_EQ(list_size(out, key), n_target + 2) << key; }
    }
    if (!c.bambu && reference.contains("inherits_group")) {
        EXPECT_EQ(out["inherits_group"].front(), reference["inherits_group"].front());
        EXPECT_EQ(out["inherits_group"].back(), reference["inherits_group"].back());
    }

    // Filaments beyond the toolheads are named in a warning: where more than four print together, with the heights,
    // when the project says which filament each object prints with; as a list otherwise.
    const bool beyond = !c.bambu && n_target > 4 && std::any_of(report.slot_remaps.begin(), report.slot_remaps.end(),
                                                                [](const auto& e) { return e.to_index >= 4; });
    const bool warned = std::any_of(report.warnings.begin(), report.warnings.end(), [](const report::Warning& w) {
        return w.code == "slots.beyond_toolheads" || w.code == "slots.crowded_height";
    });
    EXPECT_EQ(warned, beyond);

    // Build items of a single-plate project land on the target bed (those of several plates: plates_real_test).
    if (!c.bambu) {
        const auto one_plate = [](const std::optional<std::string>& model_settings) {
            return !model_settings || !text::contains(*model_settings, "<plate>") ||
                   model_settings->find("<plate>") == model_settings->rfind("<plate>");
        };
        const bool single_plate =
            one_plate(zip::Reader(c.source.string()).read_if_present("Metadata/model_settings.config")) &&
            one_plate(zip::Reader(output).read_if_present("Metadata/model_settings.config"));
        if (single_plate && has(output_names, "3D/3dmodel.model")) {
            const Bed bed = bed_of(out["printable_area"]);
            static const re::Regex item(R"re(<item\b[^>]*\btransform="([^"]+)")re");
            const std::string model = zip::Reader(output).read("3D/3dmodel.model");
            for (const auto& m : item.find_all(model)) {
                auto numbers = text::split_ws(m.group(1));
                if (numbers.size() != 12) continue;
                const double x = *text::parse_real(numbers[9]), y = *text::parse_real(numbers[10]);
                EXPECT_TRUE(x >= bed.min_x && x <= bed.max_x && y >= bed.min_y && y <= bed.max_y)
                    << "item at " << x << ", " << y;
            }
        }
    }

    // No reference in the model settings or the colour plan names a filament the target lacks.
    for (const char* member : {"Metadata/model_settings.config", "Metadata/custom_gcode_per_layer.xml"}) {
        const auto document = zip::Reader(output).read_if_present(member);
        if (!document) continue;
        static const re::Regex extruder_metadata(R"re(key="extruder"\s+value="(\d+)")re");
        static const re::Regex extruder_attribute(R"re(\bextruder="(\d+)")re");
        for (const auto* regex : {&extruder_metadata, &extruder_attribute}) {
            for (const auto& m : regex->find_all(*document)) {
                EXPECT_LE(std::stoi(m.str(1)), std::max(n_target, 1) + mixed_count(out)) << member << ": " << m.str(0);
            }
        }
    }

    // The counts say what changed: one identity swap per printer value of the reference that differs.
    std::size_t identity = 0;
    for (auto it = reference.begin(); it != reference.end(); ++it) {
        const bool listed = std::count(stages::IDENTITY_COPY_KEYS.begin(), stages::IDENTITY_COPY_KEYS.end(), it.key());
        const bool block = std::count(stages::GCODE_KEYS.begin(), stages::GCODE_KEYS.end(), it.key());
        if (!listed && (block || !project::belongs_to_printer(it.key()))) continue;
        const Json* old = find(source, it.key());
        if (!old || *old != *it) ++identity;
    }
    EXPECT_EQ(report.identity_swaps.size(), identity);

    std::size_t gcode = 0;
    for (const auto& key : stages::GCODE_KEYS) gcode += source.contains(key) || reference.contains(key);
    EXPECT_EQ(report.gcode_swaps.size(), gcode);

    std::size_t dropped = 0;
    for (auto it = source.begin(); it != source.end(); ++it) {
        const std::string& key = it.key();
        const bool removed_as_block = std::count(stages::GCODE_KEYS.begin(), stages::GCODE_KEYS.end(), key) && !reference.contains(key);
        const bool kept = reference.contains(key) || stages::IDENTITY_KEYS.count(key) || key == "custom_gcode_per_layer" ||
                          key == "internal_bridge_support_thickness";
        dropped += !kept && !removed_as_block;
    }
    EXPECT_EQ(report.keys_dropped.size(), dropped);

    // Rules match on the filaments something prints with: those the report lists unused match nothing.
    rules::FilamentContext printing = rules::FilamentContext::from_settings(source);
    for (const auto& e : report.slot_remaps) {
        if (!e.unused) continue;
        for (auto* list : {&printing.settings_ids, &printing.vendors, &printing.types}) {
            const auto slot = static_cast<std::size_t>(e.from_index);
            if (slot < list->size()) (*list)[slot].clear();
        }
    }
    EXPECT_EQ(report.rules_matched.size(), rules::find_matches(rules_, printing).size());
    std::set<std::string> overridden;
    for (const auto& rule : report.rules_matched) {
        for (auto it = rule.overrides_applied.begin(); it != rule.overrides_applied.end(); ++it) overridden.insert(it.key());
    }
    for (const auto& clamp : report.values_clamped) {
        const auto bracket = clamp.key.find('[');
        const std::string key = clamp.key.substr(0, bracket);
        if (overridden.count(key)) continue;
        const Json& value = bracket == std::string::npos ? out[key] : out[key][std::stoul(clamp.key.substr(bracket + 1))];
        EXPECT_EQ(value, clamp.to_value) << clamp.key;
    }

    EXPECT_EQ(static_cast<int>(report.slot_remaps.size()), list_size(source, "filament_settings_id"));

    // A PrusaSlicer or Cura project's own settings members are translated, not reported as stale.
    const bool own_settings = !has(source_names, "Metadata/project_settings.config");
    std::vector<std::string> stripped;
    for (const auto& name : source_names) {
        const bool settings_member = std::find(writer::PRUSA_ONLY_FILES.begin(),
                                               writer::PRUSA_ONLY_FILES.end(), name) !=
                                         writer::PRUSA_ONLY_FILES.end() ||
                                     text::starts_with(name, "Cura/");
        if (stripped_member(name, c.bambu) && !(own_settings && settings_member)) stripped.push_back(name);
    }
    EXPECT_EQ(report.slice_artifacts_stripped, stripped);
    // PrusaSlicer's volume config comes back only beside the parts it describes, written anew for them.
    const bool has_parts = text::contains(zip::Reader(output).read_if_present("Metadata/model_settings.config").value_or(""),
                                          "<part ");
    for (const auto& name : output_names) {
        if (name != "Metadata/plate_1.json" && !(has_parts && name == "Metadata/Slic3r_PE_model.config")) {
            EXPECT_FALSE(stripped_member(name, c.bambu)) << name;
        }
    }
    EXPECT_TRUE(report.advanced_overrides_applied.empty());
    EXPECT_TRUE(report.swap_instructions.empty());
    EXPECT_EQ(report.counts()["slot_remaps"], report.slot_remaps.size());
}

// The source value of filament f for a key, read as the target reads it: where Bambu Studio kept the key once per
// filament and nozzle variant, the entry of the targets' variant (every bundled reference is one standard
// direct-drive nozzle), else the filament's own entry.
std::optional<Json> source_value(const SettingsMap& source, const std::string& key, std::size_t f) {
    static const std::string wanted = "Direct Drive Standard";
    const Json* value = find(source, key);
    const std::size_t n = static_cast<std::size_t>(list_size(source, "filament_settings_id"));
    if (!value || !value->is_array()) return std::nullopt;
    const Json* variants = find(source, "filament_extruder_variant");
    const Json* self = find(source, "filament_self_index");
    if (variants && self && variants->size() != n && value->size() == variants->size() && self->size() == variants->size()) {
        std::optional<Json> first;
        for (std::size_t j = 0; j < variants->size(); ++j) {
            if ((*self)[j] != Json(std::to_string(f + 1))) continue;
            if ((*variants)[j] == Json(wanted)) return (*value)[j];
            if (!first) first = (*value)[j];
        }
        return first;
    }
    if (value->size() != n || f >= n) return std::nullopt;
    return (*value)[f];
}

// Slot by slot through the slot remap, every per-filament value of the output is its filament's own value in the
// source, unless the report lists the change (a clamp, a rule) or the Bambu mode maps the slot to a profile.
TEST_P(RealProjects, EverySlotKeepsItsFilamentsOwnValues) {
    const RealCase& c = GetParam();
    if (c.source.parent_path().filename() == "sliced" || c.source.stem() == "only_3dmodel_file" ||
        c.source.stem() == "beam-lattice-only")
        return;  // refused
    const std::string reference_path =
        c.bambu ? (plyv::testing::source_dir() / "bambu_profiles" / c.reference).string() : u1_reference_;
    const std::string output = (folder_->path() / (c.name + "-values.3mf")).string();
    stages::ConversionSettings settings;
    settings.reference_profile = fs::path(reference_path).stem().string();
    log::Capture quiet;
    const auto result = converter::convert({c.source.string(), reference_path, output, settings, rules_, c.bambu});
    const report::ConversionReport& report = result.diff;
    const SettingsMap source = project::read_source_settings(c.source.string()).first;
    const SettingsMap out = project::read_project_settings(output);

    std::map<std::int64_t, std::int64_t> filament_on;  // target slot -> lowest source filament sent there
    for (const auto& e : report.slot_remaps) {
        if (e.to_index >= 0 && !filament_on.count(e.to_index)) filament_on[e.to_index] = e.from_index;
    }
    auto changed_by_report = [&](const std::string& key, std::int64_t f) {
        for (const auto& clamp : report.values_clamped) {
            if (clamp.key == key + "[" + std::to_string(f) + "]" || clamp.key == key) return true;
        }
        for (const auto& rule : report.rules_matched) {
            const bool slot = rule.slots.empty() || std::count(rule.slots.begin(), rule.slots.end(), f);
            if (rule.overrides_applied.contains(key) && slot) return true;
        }
        return false;
    };
    static const std::set<std::string> SLOT_TABLES = {"flush_volumes_matrix", "flush_volumes_vector",
                                                      "different_settings_to_system", "inherits_group"};
    static const std::set<std::string> MAPPED_IN_BAMBU_MODE = {"filament_settings_id", "filament_ids",
                                                               "filament_nozzle_map"};
    std::size_t compared = 0;
    for (auto it = out.begin(); it != out.end(); ++it) {
        const std::string& key = it.key();
        if (!project::is_per_filament(key) || !it->is_array() || SLOT_TABLES.count(key)) continue;
        if (c.bambu && MAPPED_IN_BAMBU_MODE.count(key)) continue;
        if (static_cast<int>(it->size()) != std::max<int>(static_cast<int>(filament_on.size()), 1)) continue;
        for (const auto& [slot, f] : filament_on) {
            const auto own = source_value(source, key, static_cast<std::size_t>(f));
            if (!own || own->is_null() || changed_by_report(key, f)) continue;
            EXPECT_EQ((*it)[static_cast<std::size_t>(slot)], *own) << key << " on slot " << slot + 1 << " (filament "
                                                                    << f + 1 << ")";
            ++compared;
        }
    }
    if (list_size(source, "filament_settings_id") > 0 && find(source, "printer_model")) { EXPECT_GT(compared, 20u); }
}

// The H2D project keeps ten filament lists once per filament and nozzle variant: filament 4 (PLA) gets its own
// standard-nozzle values, not filament 2's High Flow ones, on the U1 and on another Bambu printer.
TEST(VariantLists, TheH2dFilamentsKeepTheirOwnStandardNozzleValues) {
    TempDir dir;
    const fs::path h2d = plyv::testing::fixture("bambu/h2d-two-nozzle-variants.3mf");
    const std::string u1 = (dir.path() / "u1.3mf").string();
    fs::copy_file(plyv::testing::fixture(U1_PROJECT), u1);
    const std::string p1s = (plyv::testing::source_dir() / "bambu_profiles" / "Bambu Lab P1S 0.4 nozzle - Cube.3mf").string();
    for (const auto& [reference, bambu] : {std::pair{u1, false}, std::pair{p1s, true}}) {
        const std::string output = (dir.path() / (bambu ? "h2d-p1s.3mf" : "h2d-u1.3mf")).string();
        // Its objects all print with filament 3: on the U1 a slot map keeps the other three, so that their
        // values show.
        stages::ConversionSettings settings;
        if (!bambu) settings.slot_map = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
        log::Capture quiet;
        const auto result = converter::convert({h2d.string(), reference, output, settings, {}, bambu});
        const SettingsMap out = project::read_project_settings(output);
        EXPECT_EQ(out["filament_type"], Json({"PETG", "PETG", "PETG", "PLA"}));
        EXPECT_EQ(out["nozzle_temperature"], Json({"250", "250", "250", "220"}));
        EXPECT_EQ(out["nozzle_temperature_initial_layer"], Json({"245", "245", "245", "220"}));
        EXPECT_EQ(out["filament_max_volumetric_speed"], Json({"18", "18", "18", "12"}));
        EXPECT_EQ(out["filament_flow_ratio"], Json({"0.95", "0.95", "0.95", "0.98"}));
        EXPECT_EQ(out["slow_down_min_speed"], Json({"10", "10", "10", "20"}));
        EXPECT_EQ(out["filament_retraction_length"], Json({"0.4", "0.4", "0.4", "nil"}));
        EXPECT_EQ(out["filament_wipe"], Json({"1", "1", "1", "nil"}));
        EXPECT_EQ(out["filament_wipe_distance"], Json({"1", "1", "1", "nil"}));
        EXPECT_EQ(out["filament_z_hop_types"], Json({"Spiral Lift", "Spiral Lift", "Spiral Lift", "nil"}));
        EXPECT_EQ(out["flush_volumes_vector"], Json(Json::array_t(8, "140")));  // two per filament
        for (const auto& w : result.diff.warnings) {
            EXPECT_NE(w.code, "filaments.variant_missing");
            EXPECT_NE(w.code, "check.filament_temperature") << w.message;
            EXPECT_NE(w.code, "check.filament_variants") << w.message;
        }
    }
}

// A slot map moves whole filaments: every per-filament value of a toolhead comes from the one source slot sent
// there (the lowest when several share it), so a TPU keeps its own temperatures and retraction on its head.
TEST(SlotMappedProjects, EachToolheadGetsOneFilamentsValuesTogether) {
    TempDir dir;
    const fs::path coin = plyv::testing::fixture("bambu/multicolor-test-coin.3mf");
    const std::string reference = (dir.path() / "u1.3mf").string();
    fs::copy_file(plyv::testing::fixture(U1_PROJECT), reference);
    const std::string output = (dir.path() / "coin-U1.3mf").string();
    stages::ConversionSettings settings;
    settings.slot_map = {{4, 0}, {0, 1}, {1, 2}, {2, 3}, {3, 3}};  // the TPU on T1; two PLAs share T4
    const auto rules = rules::load_rules(plyv::testing::source_dir() / "rules_seed");
    log::Capture quiet;
    const auto result = converter::convert({coin.string(), reference, output, settings, rules, false});

    const SettingsMap source = project::read_source_settings(coin.string()).first;
    const SettingsMap out = project::read_project_settings(output);
    const std::vector<int> from_source = {4, 0, 1, 2};  // toolhead -> source slot
    ASSERT_EQ(source["filament_type"][4], "TPU");
    std::size_t compared = 0;
    for (auto it = source.begin(); it != source.end(); ++it) {
        if (!project::is_per_filament(it.key()) || !it->is_array() || it->size() != 5 || !out.contains(it.key())) continue;
        ASSERT_EQ(list_size(out, it.key()), 4) << it.key();
        for (int head = 0; head < 4; ++head) {
            EXPECT_EQ(out[it.key()][head], (*it)[from_source[head]]) << it.key() << " on T" << head + 1;
        }
        ++compared;
    }
    EXPECT_GT(compared, 40u);
    EXPECT_EQ(out["filament_type"], Json({"TPU", "PLA", "PLA", "PLA"}));
    // Nothing in the coin prints with the TPU: on a toolhead or not, the TPU rule matches no filament, so the
    // print keeps its speeds and the TPU its own retraction.
    EXPECT_EQ(result.diff.rules_matched.size(), 0u);
    EXPECT_EQ(out["filament_retraction_speed"][0], source["filament_retraction_speed"][4]);
    EXPECT_NE(out["outer_wall_speed"], "25");  // the TPU rule's outer wall speed
    // Flush volumes between toolheads are those between the filaments now on them.
    const auto& matrix = source["flush_volumes_matrix"];
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            EXPECT_EQ(out["flush_volumes_matrix"][row * 4 + col], matrix[from_source[row] * 5 + from_source[col]]);
        }
    }
    EXPECT_TRUE(result.diff.warnings.empty());
}

// A ceiling of 0 in the Bambu A1 0.2 profile means "machine limits", not "stop".
TEST(BambuRetarget, ZeroCeilingLeavesTheSourcesValue) {
    TempDir dir;
    const fs::path source_path = plyv::testing::fixture("bambu/TagCustomization.3mf");
    const std::string reference = (plyv::testing::source_dir() / "bambu_profiles" / "Bambu Lab A1 0.2 nozzle - Cube.3mf").string();
    const std::string output = (dir.path() / "tag-A1.3mf").string();
    log::Capture quiet;
    const auto result = converter::convert({source_path.string(), reference, output, {}, {}, true});
    const SettingsMap ref = project::read_project_settings(reference);
    const SettingsMap source = project::read_source_settings(source_path.string()).first;
    const SettingsMap out = project::read_project_settings(output);
    ASSERT_EQ(ref["default_acceleration"], "0");
    EXPECT_EQ(out["default_acceleration"], source["default_acceleration"]);
    for (const auto& clamp : result.diff.values_clamped) {
        EXPECT_GT(*json::number_of(&clamp.ceiling), 0.0) << clamp.key;
    }
    EXPECT_EQ(out["nozzle_diameter"], ref["nozzle_diameter"]);  // one nozzle on the A1, whatever the filaments
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealProjects, ::testing::ValuesIn(real_cases()),
                         [](const auto& test_info) { return test_info.param.name; });

}  // namespace
}  // namespace plyv

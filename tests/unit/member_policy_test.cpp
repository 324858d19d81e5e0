// What becomes of each source member: the role the writer gives it for each kind of source and conversion.
#include "backend/writer/member_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plyv::writer {
namespace {

using R = MemberRole;

// Each member's role from a source of the target's family (settings), from another slicer's (no settings), and
// in a retarget between Bambu printers.
TEST(MemberRole, TheTableOfMembers) {
    const struct {
        std::string name;
        R with_settings, without_settings, bambu;
    } cases[] = {
        {"Metadata/plate_1.gcode", R::stripped, R::stripped, R::stripped},
        {"Metadata/plate_12.gcode.md5", R::stripped, R::stripped, R::stripped},
        {"Metadata/plate_2.json", R::stripped, R::stripped, R::stripped},
        {"Metadata/_rels/model_settings.config.rels", R::stripped, R::stripped, R::stripped},
        {"Metadata/filament_settings_3.config", R::stripped, R::stripped, R::stripped},
        // Bambu's own members stay only on a Bambu printer.
        {"Metadata/cut_information.xml", R::stripped, R::stripped, R::copied},
        {"Metadata/filament_sequence.json", R::stripped, R::stripped, R::copied},
        // Another slicer's settings are read into a project without settings of its own, stale beside them.
        {"Metadata/Slic3r_PE.config", R::stripped, R::translated, R::stripped},
        {"Metadata/Slic3r_PE_model.config", R::stripped, R::translated, R::stripped},
        {"Cura/extruder_1.cfg", R::stripped, R::translated, R::stripped},
        {"../outside.txt", R::outside, R::outside, R::outside},
        {"/etc/passwd", R::outside, R::outside, R::outside},
        {"Metadata\\..\\..\\evil.dll", R::outside, R::outside, R::outside},
        {"Metadata/..notes.txt", R::copied, R::copied, R::copied},  // a name, not a step up
        // PrusaSlicer's per-height G-code makes the colour plan of a PrusaSlicer project only.
        {"Metadata/Prusa_Slicer_custom_gcode_per_print_z.xml", R::copied, R::height_gcode, R::copied},
        {"Metadata/project_settings.config", R::project_settings, R::project_settings, R::project_settings},
        {"3D/3dmodel.model", R::root_model, R::root_model, R::root_model},
        {"3D/Objects/object_1.model", R::model_part, R::model_part, R::copied},
        {"Metadata/model_settings.config", R::model_settings, R::model_settings, R::layer_document},
        {"Metadata/layer_config_ranges.xml", R::layer_document, R::layer_document, R::layer_document},
        {"Metadata/layer_heights_profile.txt", R::layer_document, R::layer_document, R::layer_document},
        {"Metadata/slice_info.config", R::slice_info, R::slice_info, R::slice_info},
        {"Metadata/custom_gcode_per_layer.xml", R::colour_plan, R::colour_plan, R::colour_plan},
        {"Metadata/plate_1.png", R::copied, R::copied, R::copied},
        {"3D/", R::copied, R::copied, R::copied},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(member_role(c.name, true, false), c.with_settings) << c.name;
        EXPECT_EQ(member_role(c.name, false, false), c.without_settings) << c.name;
        EXPECT_EQ(member_role(c.name, true, true), c.bambu) << c.name;
    }
}

// Only what may go out as stored skips the inflating rewrites, so it alone has its data checked beside them;
// what never reaches the output under its name is left out.
TEST(MemberRole, WhatGoesOutUnreadAndWhatIsLeftOut) {
    EXPECT_TRUE(copied_unread(R::copied, false));
    EXPECT_TRUE(copied_unread(R::layer_document, false));
    EXPECT_TRUE(copied_unread(R::root_model, true));  // a retargeted model whose items stay keeps its bytes
    EXPECT_FALSE(copied_unread(R::root_model, false));
    for (R rewritten : {R::project_settings, R::model_part, R::model_settings, R::slice_info, R::colour_plan}) {
        EXPECT_FALSE(copied_unread(rewritten, false));
    }
    for (R gone : {R::outside, R::translated, R::stripped}) {
        EXPECT_TRUE(left_out(gone));
        EXPECT_FALSE(copied_unread(gone, true));
    }
    EXPECT_FALSE(left_out(R::height_gcode));
    EXPECT_FALSE(left_out(R::copied));
}

}  // namespace
}  // namespace plyv::writer

// The small metadata documents a target project carries beside its settings: generated for sources that lack
// them, rewritten for the target printer.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/support/xml.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/literal_led.hpp"

namespace plyv::writer {

// A minimal Metadata/model_settings.config for a source that has none: one plate with every build item
// (or every object) as an instance, and each object's PrusaSlicer extruder. Missing members give empty facts;
// an unreadable archive throws.
std::string minimal_model_settings(const std::vector<std::string>& member_names, const std::string& archive_path);

// PrusaSlicer's multi-material painting attributes renamed to paint_color. The text comes back untouched,
// with 0, when it holds none; the count is of the attribute's name in the text, not of replacements.
std::pair<std::string, std::size_t> translate_prusa_mmu_paint(std::string model_xml);

// How often the painting attribute's name occurs in the text.
std::size_t mmu_paint_count(std::string_view model_xml);

// The rename for one start tag of `model_xml`, appended to `edits` in order; false when the tag is not painted.
bool mmu_paint_edits(const xml::Token& tag, std::string_view model_xml, std::vector<writer::TextEdit>& edits);

// What one attribute of a painted start tag becomes: the painting renamed, an earlier paint_color dropped;
// false for any other attribute.
bool mmu_paint_edit(const xml::TagAttribute& attribute, std::string_view model_xml,
                    std::vector<writer::TextEdit>& edits);

// A minimal Metadata/slice_info.config naming the printer model.
std::string minimal_slice_info(std::string_view printer_model = "Snapmaker U1");

// Every printer_model_id entry set to the printer model, the source's slicing results (estimates, used
// filaments, objects, warnings of its plates) removed; malformed XML comes back unchanged.
std::string rewrite_slice_info(std::string_view xml_text, std::string_view printer_model = "Snapmaker U1");

// Every pause entry (type "1") runs the pause G-code and, given `numbers`, every entry's extruder is moved
// through the slot remap. Edited in place: every other byte stays. Malformed XML comes back unchanged.
std::string rewrite_custom_gcode_per_layer(std::string_view xml_text, std::string_view pause_gcode,
                                           writer::FilamentNumbers* numbers = nullptr);

namespace detail {

// Source facts, each read from the source archive when `member_names` lists its member.
std::vector<std::string> model_object_ids(const std::vector<std::string>& member_names,
                                          const std::string& archive_path);
std::vector<std::string> build_object_ids(const std::vector<std::string>& member_names,
                                          const std::string& archive_path);
std::map<std::string, std::string> prusa_object_extruders(const std::vector<std::string>& member_names,
                                                          const std::string& archive_path);
int source_filament_count(const std::vector<std::string>& member_names, const std::string& archive_path);

// The same facts from texts already in hand.
std::vector<std::string> model_object_ids(std::string_view model_xml);
std::vector<std::string> build_object_ids(std::string_view model_xml);
std::map<std::string, std::string> prusa_object_extruders(std::string_view prusa_model_config);
int source_filament_count(std::string_view prusa_config);

// What the archive writer learns from a model part while it holds it, so that the minimal model settings
// need not read a large model part a second time.
struct ModelIds {
    std::vector<std::string> object_ids;
    std::vector<std::string> build_ids;
    // Each plate's instances (object id, instance index) when the project has several plates; empty: one plate
    // listing every build item.
    std::vector<std::vector<std::pair<std::string, int>>> plates = {};
};
ModelIds model_ids(std::string_view model_xml);
// minimal_model_settings with the model part's ids already known.
// Given `numbers`, the extruders move through the slot remap and filament_maps lists the target's filaments.
std::string minimal_model_settings(const ModelIds& ids, const std::vector<std::string>& member_names,
                                   const std::string& archive_path,
                                   writer::FilamentNumbers* numbers = nullptr);

// A member decoded as UTF-8 with invalid bytes replaced by U+FFFD; std::out_of_range when absent.
std::string read_zip_text(const std::string& archive_path, std::string_view member);

}  // namespace detail
}  // namespace plyv::writer

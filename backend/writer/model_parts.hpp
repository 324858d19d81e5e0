// Every model part of the source as the output writes it, and where its build items go on the target's bed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/project/model_geometry.hpp"
#include "backend/support/settings_map.hpp"
#include "backend/support/zip.hpp"
#include "backend/writer/bed_placement.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/prusa_volumes.hpp"

namespace plyv::writer {

// The root model's producer for the output, given the model as it stands.
using ProducerOf = std::function<std::string(const std::string& model)>;

// A root model converted for the U1, and what was learnt while its text was in hand.
struct RootModel {
    std::string model;
    std::vector<SplitObject> split_objects;     // PrusaSlicer objects of several volumes, now made of parts
    std::optional<detail::ModelIds> model_ids;  // when asked for: generated model settings need them
    bool beds_by_position = false;              // saved by PrusaSlicer 2.9, whose beds are told apart by position
    bool measured = false;                      // its tree was asked for
    std::optional<project::ModelPart> part;     // its tree; nothing, once measured, when it is malformed
    bool one_pass = false;                      // written by the single pass, not the rewrites one by one
};

struct RootModelInputs {
    bool from_cura = false;  // Cura's modifier meshes print nothing: their build items go
    bool wants_ids = false;
    bool measures = false;
    const std::map<std::string, PrusaObject>& prusa_objects;  // by object id; empty: no volume is split
    const ProducerOf& producer_of;
};

// The root model for the target: build items naming another part's object given root objects of their own, Cura's
// modifiers without build items, PrusaSlicer's dialect translated and its volumes split into parts, the producer
// named and the painting moved through the slot remap.
RootModel convert_root_model(const zip::Reader& source, const std::string& source_name, const zip::EntryInfo& entry,
                             FilamentNumbers& numbers, const RootModelInputs& inputs);

// The same from the model's text through each rewrite in turn, each over the whole text (`where`: the part's file
// name, for the painting it loses): what the single pass is held to, and what takes the forms it leaves.
RootModel root_model_by_passes(std::string model, FilamentNumbers& numbers, const RootModelInputs& inputs,
                               const std::string& where);

struct ModelInputs {
    const zip::Reader& source;
    const std::string& source_name;
    bool bambu_mode = false;
    bool has_settings = false;                         // the source has settings of the target's family
    const std::optional<std::string>& model_settings;  // the source's, when it has them
    bool generates_model_settings = false;             // the output's model settings are made from the model
    const std::map<std::string, PrusaObject>& prusa_objects;
    ProducerOf producer_of;
    const std::vector<std::string>& src_outline;
    const std::vector<std::string>& ref_outline;
    const SettingsMap& merged;
    // The source's trees as already read: those the output keeps as they are taken from here.
    project::ModelParts* source_parts = nullptr;
    bool records_facts = false;  // the checks take their facts from the written parts' trees
};

// The model parts as they will be written, planned before anything is written: the placement measures the layout
// on the parts' trees and the checks take their facts from the same trees, so no part is parsed twice.
struct ModelPlan {
    std::map<std::uint64_t, std::string> rewritten;  // by source entry; absent: copied as stored
    std::optional<Placement> placement;              // of the root model
    std::optional<PlatesPlacement> plates;           // instead, when the source has several plates
    std::optional<SettingsMap> per_plate_settings;   // the settings with a wipe tower per plate, when they need one
    std::vector<SplitObject> split_objects;
    std::optional<detail::ModelIds> model_ids;       // when the output's model settings are made from the model
    std::optional<project::ModelFacts> facts;        // when asked for
};

ModelPlan plan_model_parts(const ModelInputs& inputs, FilamentNumbers& numbers);

}  // namespace plyv::writer

// The root model of a project from another slicer rewritten for the target in one streaming pass over its text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/project/model_geometry.hpp"
#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/metadata_helpers.hpp"
#include "backend/writer/prusa_volumes.hpp"

namespace plyv::writer {

struct RootModelInputs {
    // The model part's text, read from the archive (UTF-8 checked); called again only when the pass hands the
    // part over to the rewrites one by one.
    std::function<std::string()> read;
    // The producer the output names, from the source model's text.
    std::function<std::string(const std::string&)> producer_of;
    const std::map<std::string, PrusaObject>* prusa_objects = nullptr;  // PrusaSlicer's volumes, by object id
    FilamentNumbers* numbers = nullptr;
    std::string where;         // the part's file name, for the dropped painting
    bool from_cura = false;    // Cura's modifier meshes leave the build
    bool wants_ids = false;    // the model's object and build ids, for generated model settings
};

struct RootModel {
    std::string text;                            // as written to the output
    std::optional<project::ModelPart> part;      // what the measurements read of `text`; none: not well-formed
    bool saved_with_multiple_beds = false;       // of the source's text
    std::optional<detail::ModelIds> ids;         // of the source's text, when asked for
    std::vector<SplitObject> split;              // PrusaSlicer objects made parts of, in model order
    bool one_pass = false;                       // written by the single pass, not the rewrites one by one
};

// The root model as the target reads it: build items naming other parts' objects get root objects of their own,
// Cura's modifier meshes leave the build, PrusaSlicer's dialect is translated (painting renamed, its metadata
// dropped), the producer is set, objects of several volumes become parts, and painting follows the filament
// numbers. One expat pass (which is also the well-formedness check) writes the text, in the buffer it reads from
// where the text does not grow, and reads the part's measurements from it; forms it does not take (comments,
// CDATA, processing instructions, a document type, parts named by path, Cura, volumes to split, malformed text) go
// through the rewrites one by one, which give the same bytes.
RootModel rewrite_root_model(const RootModelInputs& inputs);

// The same through the rewrites one by one, each over the whole text: the reference the pass is held to.
RootModel rewrite_root_model_by_passes(std::string text, const RootModelInputs& inputs);

}  // namespace plyv::writer

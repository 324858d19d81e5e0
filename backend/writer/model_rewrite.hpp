// The root model of a project from another slicer rewritten for the target in one streaming pass over its text.
#pragma once

#include <optional>
#include <string>

#include "backend/writer/filament_numbers.hpp"
#include "backend/writer/model_parts.hpp"

namespace plyv::writer {

// convert_root_model's rewrites (build items naming other parts' objects, PrusaSlicer's dialect, the producer, the
// volumes made parts, the painting through the slot remap) and the part's measurements, in one expat pass that is
// also the well-formedness check. The text is written in the buffer it is read from wherever it does not grow.
// Nothing when the pass does not take the text: comments, CDATA, processing instructions, a document type, build
// items naming other parts, Cura's modifiers, text the painting's rewrite would read as painting, malformed text.
// Only then `text` is left as it was, or empty when the pass had begun writing over it; the rewrites one by one
// give the bytes the pass would.
std::optional<RootModel> rewrite_root_model(std::string& text, FilamentNumbers& numbers, const RootModelInputs& inputs,
                                            const std::string& where);

}  // namespace plyv::writer

// Whether a source's objects hold anything the target slicer can print: it slices triangle meshes only.
#pragma once

#include <string>

#include "backend/project/profile_loader.hpp"

namespace plyv::project {

// Refuses, before a conversion, an archive whose objects hold no triangle in any model part and keep their shapes
// in a form the slicer does not read (a beam lattice, or a required 3MF extension it does not support): it would
// have nothing to print. The message, in the conversion's language, says why and names those extensions.
// `root_model` is the root model part's text when the caller holds it, so that it is not read again.
void reject_source_without_triangles(const SourceProject& project, const std::string* root_model);

}  // namespace plyv::project

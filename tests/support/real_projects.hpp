// What several suites read off the shared real projects: their parsed model parts, and the refusals users see.
#pragma once

#include <map>
#include <string>

#include "backend/project/model_geometry.hpp"
#include "backend/support/text.hpp"
#include "backend/support/xml.hpp"
#include "backend/support/zip.hpp"

namespace plyv::testing {

// Every model part of an archive, parsed; one that does not parse is left out.
inline project::ModelParts model_parts(const std::string& archive_path) {
    zip::Reader archive(archive_path);
    project::ModelParts parts;
    for (const auto& name : archive.names()) {
        if (!text::starts_with(name, "3D/") || !text::ends_with(name, ".model")) continue;
        if (auto part = project::read_model_part(archive.read(name))) parts.emplace(name, std::move(*part));
    }
    return parts;
}

// The refusal of plain/beam-lattice-only.3mf, by language: the command line and the service say the same.
inline const std::map<std::string, std::string>& beam_lattice_refusal() {
    static const std::map<std::string, std::string> refusal = {
        {"en",
         "beam-lattice-only.3mf holds nothing the slicer can print: its objects are a beam lattice only, without a "
         "single triangle, and the slicer prints triangle meshes only; the file also requires 3MF extensions the "
         "slicer does not support (beam lattice). Export the model as a triangle mesh (STL, or 3MF with meshes) from "
         "the program that made it, open it in your slicer and save the project."},
        {"fr",
         "beam-lattice-only.3mf ne contient rien que le trancheur puisse imprimer : ses objets ne sont qu'un treillis "
         "de poutres, sans aucun triangle, et le trancheur n'imprime que des maillages de triangles ; le fichier exige "
         "aussi des extensions 3MF que le trancheur ne prend pas en charge (treillis de poutres). Exportez le modèle en "
         "maillage de triangles (STL, ou 3MF avec maillages) depuis le programme qui l'a créé, ouvrez-le dans votre "
         "trancheur puis enregistrez le projet."}};
    return refusal;
}

}  // namespace plyv::testing

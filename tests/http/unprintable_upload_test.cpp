// An upload whose objects hold nothing the slicer can print is the client's fault: answered as the upload without
// objects is, with the reason in the service's language, and nothing kept.
#include <gtest/gtest.h>

#include <map>

#include "http/endpoint_support.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;
using testing::bundled_env;
using testing::detail_of;
using testing::entries_of;
using testing::HttpResponse;
using testing::post_fixture;
using testing::TestService;

TEST(UnprintableUpload, IsRefusedAsTheUploadWithoutObjectsIs) {
    const std::map<std::string, std::string> lattice_refusal = {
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
    for (const auto& [locale, refusal] : lattice_refusal) {
        SCOPED_TRACE(locale);
        TestService svc(bundled_env({{"PLYV_LOCALE", locale}}));
        const testing::Fields fields = {{"reference_profile", "0.20mm Standard"}};
        const HttpResponse empty = post_fixture(svc, "/api/convert", "plain/only_3dmodel_file.3mf", fields);
        const HttpResponse lattice = post_fixture(svc, "/api/convert", "plain/beam-lattice-only.3mf", fields);
        EXPECT_EQ(empty.status, 400) << empty.body;
        EXPECT_EQ(lattice.status, empty.status) << lattice.body;
        EXPECT_EQ(detail_of(lattice), refusal);
        EXPECT_EQ(entries_of(svc.root() / "tmp"), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace plyv::service

// An upload whose objects hold nothing the slicer can print is the client's fault: answered as the upload without
// objects is, with the reason in the service's language, and nothing kept.
#include <gtest/gtest.h>

#include <map>

#include "http/endpoint_support.hpp"
#include "support/real_projects.hpp"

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
    for (const auto& [locale, refusal] : plyv::testing::beam_lattice_refusal()) {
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

// The command line's slot map refused where it names a filament the project lacks, as the service refuses it.
#include "backend/cli/command.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv::cli {
namespace {

// The five-filament coin: filament 9 is none of its own. The service refuses the same text with the same rule
// (tests/http), its slots counted from 0.
TEST(CliSlotMap, AMapNamingAFilamentTheProjectLacksIsRefused) {
    testing::ScopedEnv env;
    env.set("PLYV_LOCALE", std::string("fr"));
    testing::TempDir dir;
    std::ostringstream out, err;
    const int status = dispatch({"convert", testing::fixture("bambu/multicolor-test-coin.3mf").string(), "--profile",
                                 testing::fixture("snapmaker_u1/PeggyPalette38+Mini+BRYW.3mf").string(), "--slot-map",
                                 R"({"9":1})", "-o", (dir / "out.3mf").string()},
                                out, err);
    EXPECT_EQ(status, 2);
    const std::string expected = "plyvane convert: --slot-map: pas de filament 9 : multicolor-test-coin.3mf a 5 filaments\n";
    EXPECT_EQ(err.str().substr(0, expected.size()), expected);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.3mf"));
}

}  // namespace
}  // namespace plyv::cli

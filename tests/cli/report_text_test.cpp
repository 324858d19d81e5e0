// The command line's summary of a conversion, grouped by what happened and in words a maker reads.
#include "backend/cli/command.hpp"

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/support/text.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace plyv::cli {
namespace {

std::string converted_coin(const std::string& locale) {
    testing::ScopedEnv env;
    env.set("PLYV_LOCALE", locale);
    testing::TempDir dir;
    std::ostringstream out, err, printed;
    // The summary goes to the terminal's standard output.
    auto* terminal = std::cout.rdbuf(printed.rdbuf());
    const int status = dispatch({"convert", testing::fixture("bambu/multicolor-test-coin.3mf").string(), "-o", (dir / "out.3mf").string()}, out, err);
    std::cout.rdbuf(terminal);
    EXPECT_EQ(status, 0) << err.str();
    return out.str() + printed.str();
}

// The coin leaves inner wall acceleration at 0, the slicer's "not set"; it takes the U1 profile's 10000. Its printer
// settings come from the U1, its Bambu-only keys and its unused TPU are removed.
TEST(CliReportText, TheCoinsSummaryGroupsByWhatHappenedAndReadsAnUnsetValueAsUnset) {
    const struct {
        const char* locale;
        std::vector<const char*> in_order;
        const char* clamp;
        const char* unused;
    } cases[] = {
        {"en",
         {"  Changed by the conversion\n", "  Taken from the target printer\n", "    Printer: ", "  Removed\n", "    Filaments the model does not use: "},
         "Inner wall acceleration [inner_wall_acceleration]: not set (0: the default) → 10000, the profile's value\n",
         "        filament 5  (Generic TPU)\n"},
        {"fr",
         {"  Modifié par la conversion\n", "  Pris de l'imprimante cible\n", "    Imprimante : ", "  Retiré\n", "    Filaments que le modèle n'utilise pas : "},
         "Accélération de la paroi intérieure [inner_wall_acceleration] : non renseigné (0 : la valeur par défaut) → 10000, la valeur du profil\n",
         "        filament 5  (Generic TPU)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        const std::string out = converted_coin(c.locale);
        std::size_t at = 0;
        for (const char* piece : c.in_order) {
            const auto found = out.find(piece, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << out;
            at = found;
        }
        EXPECT_TRUE(text::contains(out, c.clamp)) << out;
        EXPECT_TRUE(text::contains(out, c.unused)) << out;
        EXPECT_FALSE(text::contains(out, "0 → 10000")) << out;
        EXPECT_FALSE(text::contains(out, "Left at the profile's value\n") || text::contains(out, "Laissé à la valeur du profil\n")) << out;
        EXPECT_FALSE(text::contains(out, "{\"from_index\"")) << out;
    }
}

}  // namespace
}  // namespace plyv::cli

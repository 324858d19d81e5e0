// Yes/no words: the flag readings the settings use and the three-way fields of forms and rule files.
#include <gtest/gtest.h>

#include "backend/support/text.hpp"

namespace plyv {
namespace {

// Tables of words are run through is_yes, whose reading sets trimming, case folding and whether
// "on" counts, and through yes_or_no, which returns an optional so that an unknown word differs
// from a no. A default reading trims and folds case but refuses "on".
TEST(FlagWords, EachReadingAcceptsItsWordsOnly) {
    const text::FlagReading plain{};
    const text::FlagReading with_on{.on_means_yes = true};
    const text::FlagReading untrimmed{.trim = false};
    const text::FlagReading case_kept{.fold_case = false};
    struct Case {
        const char* raw;
        text::FlagReading reading;
        bool yes;
    };
    // The same word appears under several readings so that each switch is seen to matter: "TRUE"
    // passes untrimmed but fails with case kept.
    const std::vector<Case> cases{
        {"1", plain, true},          {"true", plain, true},       {" Yes ", plain, true},
        {"on", plain, false},        {"on", with_on, true},       {" ON ", with_on, true},
        {"y", plain, false},         {"t", with_on, false},       {"", plain, false},
        {"2", plain, false},         {" true", untrimmed, false}, {"TRUE", untrimmed, true},
        {"TRUE", case_kept, false},  {" yes ", case_kept, true},  {"false", with_on, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::is_yes(c.raw, c.reading), c.yes)
            << "'" << c.raw << "' trim=" << c.reading.trim << " fold=" << c.reading.fold_case
            << " on=" << c.reading.on_means_yes;
    }
}

// This word list is wider than that of is_yes: "t", "y" and "on" count here without any option.
TEST(FlagWords, YesNoFieldsAreThreeWay) {
    for (const char* yes : {"1", "true", "YES", " on ", "t", "Y"}) EXPECT_EQ(text::yes_or_no(yes), true) << yes;
    for (const char* no : {"0", "False", "no", "OFF ", "f", "n"}) EXPECT_EQ(text::yes_or_no(no), false) << no;
    // The whole word has to match, so "yes!" and the cut-off "o" give no answer instead of a
    // guess.
    for (const char* neither : {"", "2", "maybe", "yes!", "o"}) EXPECT_EQ(text::yes_or_no(neither), std::nullopt) << neither;
}

}  // namespace
}  // namespace plyv

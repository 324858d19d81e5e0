// The producer a converted root model names: which one, and how it is written into the model part.
#include "backend/writer/producer.hpp"

#include <gtest/gtest.h>

#include "backend/support/xml.hpp"

namespace plyv::writer {
namespace {

// Candidates are tried in order: the source's producer, the reference's, "BambuStudio-" plus the
// settings' version, then the fallback constant. The Creality Print case shows the order: its
// settings hold 2.2.4, yet the reference's Snapmaker_Orca-2.3.0 wins.
TEST(OutputProducer, TheSourcesOwnWhenOfTheTargetsFamilyElseTheReferencesElseItsVersion) {
    const SettingsMap versioned = SettingsMap{{"version", "2.2.4"}};
    const SettingsMap unversioned = SettingsMap::object();
    struct Case {
        const char* why;
        // A missing source and an empty one are both passed over; the cases use nullopt and "" for
        // this.
        std::optional<std::string> source, reference;
        SettingsMap settings;
        bool bambu_target;
        std::string expected;
    };
    // Entries are filled by position, so a reordered field in Case would shift the values of each
    // row.
    const std::vector<Case> cases = {
        {"a Bambu Studio source keeps its own", "BambuStudio-01.04.00.10", "BambuStudio-2.2.4", versioned, false,
         "BambuStudio-01.04.00.10"},
        {"as does a Snapmaker Orca one for the U1", "Snapmaker_Orca-2.3.0", "BambuStudio-2.2.4", versioned, false,
         "Snapmaker_Orca-2.3.0"},
        {"which Bambu Studio does not read as its own", "Snapmaker_Orca-2.3.0", std::nullopt, SettingsMap{{"version", "01.10.01.50"}},
         true, "BambuStudio-01.10.01.50"},
        {"PrusaSlicer takes the reference's", "PrusaSlicer-2.9.2", "BambuStudio-2.2.4", unversioned, false,
         "BambuStudio-2.2.4"},
        {"Creality Print too", "Creality_Print V5.2.0 Alpha", "Snapmaker_Orca-2.3.0", versioned, false,
         "Snapmaker_Orca-2.3.0"},
        {"a reference of another producer gives the version of its settings", std::nullopt, "Plyvane U1", versioned,
         false, "BambuStudio-2.2.4"},
        {"a Bambu reference's version likewise", "", "Plyvane U1", SettingsMap{{"version", "01.10.01.50"}}, true,
         "BambuStudio-01.10.01.50"},
        {"a version no slicer writes is not used", std::nullopt, std::nullopt, SettingsMap{{"version", "<b>"}}, false,
         std::string(TARGET_PRODUCER_FALLBACK)},
        {"nothing at all: the target slicer's own", std::nullopt, std::nullopt, unversioned, false,
         std::string(TARGET_PRODUCER_FALLBACK)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(output_producer(c.source, c.reference, c.settings, c.bambu_target), c.expected);
    }
}

const std::string DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The leading space lets this be appended directly after the element name or its last attribute.
const std::string NS = " xmlns:BambuStudio=\"http://schemas.bambulab.com/package/2021\"";
// Holds the same producer text that the loop below passes to with_producer; change both together.
const std::string PRODUCED = "<metadata name=\"Application\">BambuStudio-2.2.4</metadata>";
const std::string VERSION = "<metadata name=\"BambuStudio:3mfVersion\">1</metadata>";

// Expected texts are compared byte for byte, whitespace included. A new element is put on its own
// line with one space of indent, while a replaced one takes the exact place of the old, so nothing
// around it moves. The version element is added right after the producer only if the model lacks
// it.
TEST(WithProducer, TheModelNamesTheProducerOnceWithTheBambuStudioVersion) {
    struct Case {
        const char* why;
        std::string model, expected;
    };
    // Closes the model element, so each case that uses it supplies just the opening tag and any
    // metadata before the resources.
    const std::string rest = "<resources><object id=\"1\"/></resources><build/></model>";
    const std::vector<Case> cases = {
        {"a plain model gains both, first in the model", DECLARATION + "<model unit=\"millimeter\">\n " + rest,
         DECLARATION + "<model unit=\"millimeter\"" + NS + ">\n " + PRODUCED + "\n " + VERSION + "\n " + rest},
        {"a producer of another family is replaced where it stands",
         "<model" + NS + "><metadata name=\"Title\">t</metadata><metadata name=\"Application\">Creality_Print V5.2.0 "
                         "Alpha</metadata>" + VERSION + rest,
         "<model" + NS + "><metadata name=\"Title\">t</metadata>" + PRODUCED + VERSION + rest},
        {"an empty one is filled", "<model><metadata name=\"Application\"/>" + rest,
         "<model" + NS + ">" + PRODUCED + "\n " + VERSION + rest},
        {"the first of two is the one readers take; the other stays",
         "<model><metadata name=\"Application\">PrusaSlicer-2.8</metadata><metadata "
         "name=\"Application\">x</metadata>" + rest,
         "<model" + NS + ">" + PRODUCED + "\n " + VERSION + "<metadata name=\"Application\">x</metadata>" + rest},
        {"an object's own metadata is not the model's", "<model><resources><object id=\"1\"><metadata "
                                                        "name=\"Application\">x</metadata></object></resources></model>",
         "<model" + NS + ">\n " + PRODUCED + "\n " + VERSION +
             "<resources><object id=\"1\"><metadata name=\"Application\">x</metadata></object></resources></model>"},
        {"the producer already named leaves every byte", "<model" + NS + ">\n " + PRODUCED + "\n " + VERSION + rest,
         "<model" + NS + ">\n " + PRODUCED + "\n " + VERSION + rest},
        {"markup broken before the resources is left to the checks", "<model><metadata name=\"Application\">x</metadata",
         "<model><metadata name=\"Application\">x</metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string written = with_producer(c.model, "BambuStudio-2.2.4");
        EXPECT_EQ(written, c.expected);
        // The guard looks at the input, so a well-formed model that came out broken would still
        // fail. The case with the unclosed model skips these checks and must only come back
        // unchanged.
        if (xml::is_well_formed(c.model)) {
            EXPECT_TRUE(xml::is_well_formed(written)) << written;
            // Reads the name back through the reader. In the case with two Application entries
            // this also shows that the first one counts, since the second still says x.
            EXPECT_EQ(model_application(written), "BambuStudio-2.2.4");
        }
    }
    // A producer that needs escaping stays text.
    EXPECT_EQ(model_application(with_producer("<model></model>", "A&B <1>")), "A&B <1>");
}

}  // namespace
}  // namespace plyv::writer

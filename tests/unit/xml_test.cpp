// XML well-formedness and the serialised form of rewritten documents.
#include <gtest/gtest.h>

#include <random>

#include "backend/support/xml.hpp"
#include "support/fixtures.hpp"

namespace plyv {
namespace {

TEST(Xml, MalformedDocumentsAreRefusedAsAConformingParserWould) {
    // In order: an unclosed element, a second root, an undeclared entity, a repeated attribute,
    // text after the root, and two inputs with no root element at all.
    for (const char* bad : {"<a>", "<a></a><b/>", "<a>&undefined;</a>", "<a x='1' x='2'/>", "<a></a>junk",
                            "", "plain text"}) {
        EXPECT_FALSE(xml::Document::parse(bad).has_value()) << bad;
    }
    EXPECT_TRUE(xml::Document::parse("<?xml version=\"1.0\"?>\n<a/>\n<!-- tail -->").has_value());
}

TEST(Xml, SerialisedForm) {
    const char* in =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<!-- dropped -->\n"
        "<config>\n"
        "  <plate>\n"
        "    <metadata key=\"index\" value=\"1\"/>\n"
        "    <metadata key=\"q\" value=\"a&amp;b &lt; &quot;c&quot; &gt; &#10;&#9;\"></metadata>\n"
        "    <text>x &amp; y &gt; z \"q\"</text>\n"
        "    <?pi dropped?>\n"
        "    <ns:item xmlns:ns=\"urn:x\" ns:a=\"1\"/>\n"
        "  </plate>\n"
        "</config>\n";
    auto doc = xml::Document::parse(in);
    ASSERT_TRUE(doc);
    // The declaration, the comment and the processing instruction are gone, but the whitespace
    // around the instruction was text of the plate element, so a line of four spaces stays. An
    // element with no content takes the short form with a space before the slash, and a tab
    // reference comes back with two digits.
    EXPECT_EQ(doc->serialise(),
              "<config>\n"
              "  <plate>\n"
              "    <metadata key=\"index\" value=\"1\" />\n"
              "    <metadata key=\"q\" value=\"a&amp;b &lt; &quot;c&quot; &gt; &#10;&#09;\" />\n"
              "    <text>x &amp; y &gt; z \"q\"</text>\n"
              "    \n"
              "    <ns:item xmlns:ns=\"urn:x\" ns:a=\"1\" />\n"
              "  </plate>\n"
              "</config>");
}

// What is serialised reads back as the same tree: a carriage return in text (the hostile reproducer) and every
// character XML allows, in text and attribute values alike.
TEST(Xml, SerialisedTextAndAttributesReadBackUnchanged) {
    const std::string hostile = plyv::testing::read_file(plyv::testing::fixture("hostile/cr_text.xml"));
    auto doc = xml::Document::parse(hostile);
    ASSERT_TRUE(doc);
    EXPECT_EQ(std::string(doc->root().text().get()), "\rx");
    // A literal carriage return would be read back as a line feed, so it has to leave as a
    // character reference.
    EXPECT_EQ(doc->serialise(), "<a>&#13;x</a>");

    // The two bytes of the accented letter form one entry, so a random value is valid UTF-8
    // whichever pieces are joined.
    const std::vector<std::string> alphabet = {"a", " ", "<", ">", "&", "\"", "'", "\t", "\n", "\r", "\r\n", ";", "#",
                                               "=", "/", "\xC3\xA9", "]]>"};
    std::mt19937 rng(11);
    for (int round = 0; round < 500; ++round) {
        std::string value;
        // The length, 0 to 11 pieces, is drawn once in the loop header, so empty values occur too.
        for (int i = static_cast<int>(rng() % 12); i > 0; --i) value += alphabet[rng() % alphabet.size()];
        auto built = xml::Document::parse("<m/>");
        ASSERT_TRUE(built);
        // The same value goes in as attribute and as text because the two need different escaping:
        // a parser turns a literal tab or line feed in an attribute into a space, but keeps it in
        // text.
        xml::set_attribute(built->root(), "v", value);
        built->root().append_child(pugi::node_pcdata).set_value(value.c_str());
        const std::string text = built->serialise();
        auto again = xml::Document::parse(text);
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(std::string(again->root().attribute("v").value()), value) << text;
        EXPECT_EQ(std::string(again->root().text().get()), value) << text;
    }
}

TEST(Xml, SetAttributeKeepsPositionOrAppends) {
    auto doc = xml::Document::parse(R"(<m key="a" value="1" other="x"/>)");
    ASSERT_TRUE(doc);
    xml::set_attribute(doc->root(), "value", "2");
    xml::set_attribute(doc->root(), "new", "3");
    EXPECT_EQ(doc->serialise(), R"(<m key="a" value="2" other="x" new="3" />)");
}

TEST(Xml, DeepNestingSerialisesWithoutRecursion) {
    std::string in;
    for (int i = 0; i < 20000; ++i) in += "<a>";
    for (int i = 0; i < 20000; ++i) in += "</a>";
    auto doc = xml::Document::parse(in);
    ASSERT_TRUE(doc);
    // Each of the 20000 levels takes 7 characters, 140000 in all, and the innermost pair shrinks
    // from 7 to 5.
    EXPECT_EQ(doc->serialise().size(), in.size() - 2);  // the innermost <a></a> becomes <a />
}

}  // namespace
}  // namespace plyv

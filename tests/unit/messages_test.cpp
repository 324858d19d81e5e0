// The message catalogue, the refusal type built on it, and the reading of a client's language.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "backend/project/profile_loader.hpp"
#include "backend/support/messages.hpp"
#include "backend/support/refusal.hpp"

namespace plyv {
namespace {

std::set<std::string> places(const std::string& text) {
    static const std::regex place(R"(\{([a-z_]+)\})");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), place), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

// Each code reads in both languages, and both fill the same parameters: a place only one of them has would show
// "{file}" to half the readers or drop a fact for the other half.
TEST(MessageCatalogue, EveryCodeInBothLanguagesWithTheSamePlaces) {
    const json::Value& catalogue = message_catalogue();
    ASSERT_GT(catalogue.size(), 50u);
    // Kebab case, with the warnings' dotted families ("slots.dropped", "rules.conflict.of-filament").
    static const std::regex code_form("[a-z0-9_]+([.-][a-z0-9_]+)*");
    for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
        SCOPED_TRACE(it.key());
        EXPECT_TRUE(std::regex_match(it.key(), code_form));
        ASSERT_TRUE(it->contains("fr") && it->contains("en"));
        ASSERT_TRUE((*it)["fr"].is_string() && (*it)["en"].is_string());
        EXPECT_FALSE((*it)["fr"].get<std::string>().empty());
        EXPECT_EQ(places((*it)["fr"].get<std::string>()), places((*it)["en"].get<std::string>()));
    }
}

TEST(MessageCatalogue, FillsPlacesAndShowsWhatItLacks) {
    const json::Value params{{"file", "a.3mf"}, {"count", 7}};
    EXPECT_EQ(message_text("not-a-zip", Language::en, params), "a.3mf is not a valid zip");
    EXPECT_EQ(message_text("too-many-filaments", Language::fr, json::Value{{"file", "b.3mf"}, {"count", 300}, {"max", "256"}}),
              "b.3mf lists 300 filaments; no slicer supports more than 256");
    // A parameter the text does not name changes nothing; a place with no parameter stays visible.
    EXPECT_EQ(message_text("not-a-zip", Language::fr, json::Value::object()), "{file} is not a valid zip");
    // Text filled in is not read again for places.
    EXPECT_EQ(message_text("rule-file-invalid", Language::en, json::Value{{"detail", "bad {detail} here"}}),
              "bad {detail} here");
    EXPECT_EQ(message_text("no-such-code", Language::en), "no-such-code");
    EXPECT_FALSE(has_message("no-such-code"));
    EXPECT_TRUE(has_message("empty-model"));
}

// A French text is never the English reader's text: an entry worded in French has English words of its own.
TEST(MessageCatalogue, FrenchWordingHasAnEnglishForm) {
    // Whole letters, not a class: a class would match their bytes one by one, and so "°" or "×" as well.
    static const std::regex french_letters("é|è|à|ç|ê|ô|û|î|â|«|»");
    const json::Value& catalogue = message_catalogue();
    for (auto it = catalogue.begin(); it != catalogue.end(); ++it) {
        const std::string fr = (*it)["fr"].get<std::string>(), en = (*it)["en"].get<std::string>();
        if (std::regex_search(fr, french_letters)) {
            EXPECT_NE(fr, en) << it.key();
        }
        EXPECT_FALSE(std::regex_search(en, french_letters)) << it.key() << ": " << en;
    }
    // The service's unaccented French keeps its words for French readers and has English ones.
    const struct {
        const char* code;
        json::Value params;
        const char* fr;
        const char* en;
    } cases[] = {
        {"slot-map-range", json::Value::object(), "valeurs slot_map doivent etre 0-3", "slot_map values must be 0-3"},
        {"slot-map-invalid", json::Value{{"detail", "must be a JSON object"}}, "slot_map invalide: must be a JSON object",
         "invalid slot_map: must be a JSON object"},
        {"overrides-not-a-mapping", json::Value::object(), "advanced_overrides invalides: must be a mapping",
         "invalid advanced_overrides: must be a mapping"},
        {"update-failed", json::Value::object(), "echec de mise a jour", "update failed"},
        {"no-update", json::Value::object(), "aucune mise a jour disponible", "no update available"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_text(c.code, Language::fr, c.params), c.fr);
        EXPECT_EQ(message_text(c.code, Language::en, c.params), c.en);
    }
}

// A piece worded by its own code follows the language asked for, so that a refusal's parameters name no language.
TEST(MessageCatalogue, PiecesAreWordedInTheLanguageAsked) {
    const json::Value in_two_minutes{{"when", message_piece("time.minutes", json::Value{{"count", 2}})}};
    EXPECT_EQ(message_text("rate-limited", Language::fr, in_two_minutes), "trop de requêtes — réessayez dans 2 minutes");
    EXPECT_EQ(message_text("rate-limited", Language::en, in_two_minutes), "too many requests — try again in 2 minutes");
    EXPECT_EQ(message_text("rate-limited", Language::en, json::Value{{"when", message_piece("time.one-second")}}),
              "too many requests — try again in a second");
    // A piece the catalogue lacks shows its code; an object that is no piece shows as JSON.
    EXPECT_EQ(message_text("rate-limited", Language::en, json::Value{{"when", message_piece("no-such-piece")}}),
              "too many requests — try again in no-such-piece");
    EXPECT_EQ(message_text("rate-limited", Language::en, json::Value{{"when", json::Value{{"n", 1}}}}),
              R"(too many requests — try again in {"n":1})");
    EXPECT_EQ(message_piece("time.one-minute"), json::Value({{"message", "time.one-minute"}}));

    const LanguageScope french(Language::fr);
    const Refusal refusal(RefusalKind::too_many_requests, "rate-limited", json::Value{{"when", message_piece("time.one-minute")}});
    EXPECT_EQ(std::string(refusal.what()), "trop de requêtes — réessayez dans une minute");
    EXPECT_EQ(refusal.message(Language::en), "too many requests — try again in a minute");
}

TEST(RefusalType, WordedInTheLanguageOfItsThreadAndAnyOtherOnRequest) {
    const auto raise = [] { return project::ProfileLoadError("empty-model", Json{{"file", "v.3mf"}}); };
    const std::string fr = "v.3mf ne contient aucun objet : son modèle 3D est vide, il n'y a rien à imprimer. Ouvrez le "
                           "projet dans votre trancheur, ajoutez-y les objets puis enregistrez-le.";
    const std::string en = "v.3mf holds no object: its 3D model is empty, so there is nothing to print. Open the project "
                           "in your slicer, add the objects and save it again.";
    {
        const LanguageScope french(Language::fr);
        const project::ProfileLoadError e = raise();
        EXPECT_EQ(std::string(e.what()), fr);
        EXPECT_EQ(e.message(Language::en), en);
        EXPECT_EQ(e.kind, RefusalKind::bad_input);
        EXPECT_EQ(e.code, "empty-model");
        {
            const LanguageScope english(Language::en);  // the inner scope wins, and gives way when it ends
            EXPECT_EQ(std::string(raise().what()), en);
        }
        EXPECT_EQ(std::string(raise().what()), fr);
    }
    // Existing catch sites keep working: a refusal is a runtime_error.
    try {
        throw raise();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("v.3mf"), std::string::npos);
    }
}

TEST(ClientLanguage, OneOfOursByWeightElseNothing) {
    const struct {
        const char* text;
        std::optional<Language> language;
    } cases[] = {
        {"fr", Language::fr},
        {" EN ", Language::en},
        {"en-GB", Language::en},
        {"fr_CA", Language::fr},
        {"en-US,en;q=0.9,fr;q=0.8", Language::en},
        {"de-DE,de;q=0.9,fr;q=0.7,en;q=0.5", Language::fr},
        {"en;q=0.4, fr-CA;q=0.9", Language::fr},
        {"fr;q=0.5,en;q=0.5", Language::fr},  // equal weights: the first named
        {"en;q=0, fr;q=0.1", Language::fr},   // q=0 means "not this one"
        {"de, *", std::nullopt},
        {"", std::nullopt},
        {"english", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(language_named(c.text), c.language) << c.text;
}

}  // namespace
}  // namespace plyv

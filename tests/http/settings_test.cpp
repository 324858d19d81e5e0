// Service settings from the environment: defaults, flag forms, start-up errors.
#include <gtest/gtest.h>

#include "backend/service/server.hpp"
#include "backend/service/settings.hpp"
#include "http/test_server.hpp"
#include "support/throws.hpp"

namespace plyv::service {
namespace {

using testing::ScopedEnv;

// Checks how the service turns environment variables into a ServiceSettings, and that a Server
// will not start on bad ones. The fixture first clears the names listed by service_variables, so a
// test sees defaults except for what it sets itself on the shared env. Table-driven tests open a
// further ScopedEnv per case to keep cases apart. Most tests only call read_service_settings; the
// last two construct a Server, because creating the directories happens there.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() {
        for (const auto& name : testing::service_variables()) env.set(name, std::nullopt);
    }
    ScopedEnv env;
};

TEST_F(SettingsTest, DefaultsFollowTheApplicationRoot) {
    // Only the root is set, so the eight paths below it are derived from this value; a path that
    // ignored the root would show up here.
    env.set("PLYV_APP_ROOT", "/srv/plyv");
    ServiceSettings s = read_service_settings();
    EXPECT_EQ(s.profiles_dir, "/srv/plyv/profiles");
    EXPECT_EQ(s.user_profiles_dir, "/srv/plyv/user_profiles");
    EXPECT_EQ(s.bambu_profiles_dir, "/srv/plyv/bambu_profiles");
    EXPECT_EQ(s.rules_dir, "/srv/plyv/rules");
    EXPECT_EQ(s.tmp_dir, "/srv/plyv/tmp");
    EXPECT_EQ(s.failed_tmp_dir, "/srv/plyv/tmp_failed");
    EXPECT_EQ(s.feedback_dir, "/srv/plyv/feedback");
    EXPECT_EQ(s.frontend_dist, "/srv/plyv/frontend/dist");
    // The security unit's front-end default stays put.
    EXPECT_EQ(s.security_frontend_dist, "/app/frontend/dist");
    EXPECT_EQ(s.max_upload_mb, 100);
    EXPECT_EQ(s.cleanup_after_seconds, 300);
    EXPECT_EQ(s.failed_cleanup_after_seconds, 604800);
    EXPECT_EQ(s.max_concurrent_conversions, 2);
    EXPECT_EQ(s.rate_limit_requests, 60);
    EXPECT_EQ(s.rate_limit_window_s, 60);
    EXPECT_FALSE(s.desktop_mode);
    EXPECT_FALSE(s.local_app);
    EXPECT_FALSE(s.retain_failed_files);
    EXPECT_EQ(s.app_locale, "en");
    // Compared through the constant, so changing the default host does not break this test; only
    // the https prefix is fixed here.
    EXPECT_EQ(s.site_url, std::string("https://") + DEFAULT_DOMAINHOST);
    EXPECT_EQ(s.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

struct FlagCase {
    const char* variable;
    const char* value;
    // A pointer to member lets one table check several bool fields. It is held apart from the
    // variable because one variable can drive another field, as PLYV_DESKTOP does with local_app.
    bool ServiceSettings::*field;
    bool expected;
};

TEST_F(SettingsTest, FlagsTrimAndFoldCaseEachTheirOwnWay) {
    const FlagCase cases[] = {
        {"RETAIN_FAILED_FILES", " true", &ServiceSettings::retain_failed_files, false},  // not trimmed
        {"RETAIN_FAILED_FILES", "TRUE", &ServiceSettings::retain_failed_files, true},
        {"RETAIN_FAILED_FILES", "yes", &ServiceSettings::retain_failed_files, true},
        {"PLYV_DESKTOP", "TRUE", &ServiceSettings::desktop_mode, false},  // case kept
        {"PLYV_DESKTOP", " 1 ", &ServiceSettings::desktop_mode, true},
        {"PLYV_LOCAL_APP", " Yes ", &ServiceSettings::local_app, true},
        {"PLYV_LOCAL_APP", "on", &ServiceSettings::local_app, false},
        {"PLYV_DESKTOP", "1", &ServiceSettings::local_app, true},  // desktop implies local
        {"RULES_READONLY", " TRUE ", &ServiceSettings::rules_readonly, true},
        {"RULES_READONLY", "0", &ServiceSettings::rules_readonly, false},
    };
    for (const auto& c : cases) {
        // Undone at the end of each pass. Otherwise PLYV_DESKTOP=" 1 " would still be set when
        // PLYV_LOCAL_APP="on" is read, and since desktop implies local, that row would give true
        // instead of false.
        ScopedEnv scoped;
        scoped.set(c.variable, c.value);
        EXPECT_EQ(read_service_settings().*(c.field), c.expected) << c.variable << "='" << c.value << "'";
    }
}

TEST_F(SettingsTest, LocaleDefaultsByModeAndBlankMeansEnglish) {
    // With PLYV_LOCALE unset the mode decides: French on the desktop, English otherwise, as the
    // defaults test shows.
    env.set("PLYV_DESKTOP", "1");
    EXPECT_EQ(read_service_settings().app_locale, "fr");
    // Set but blank is not the same as unset: desktop mode is still on here, yet the result is
    // English and not the desktop's French.
    env.set("PLYV_LOCALE", "   ");
    EXPECT_EQ(read_service_settings().app_locale, "en");
    env.set("PLYV_LOCALE", " DE ");
    EXPECT_EQ(read_service_settings().app_locale, "de");
}

TEST_F(SettingsTest, SiteUrlDropsTrailingSlashesAndProxiesAreTrimmed) {
    env.set("DOMAINHOST", "example.org//");
    // Splitting at the commas gives three pieces; the middle one is blank after trimming and is
    // dropped, which leaves two addresses.
    env.set("TRUSTED_PROXIES", " 10.0.0.1 , ,::1");
    ServiceSettings s = read_service_settings();
    EXPECT_EQ(s.site_url, "https://example.org");
    EXPECT_EQ(s.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "::1"}));
}

TEST_F(SettingsTest, IntegerSettingsAcceptBlanksAndSignsAndRefuseTheRest) {
    env.set("MAX_UPLOAD_MB", " 42 ");
    EXPECT_EQ(read_service_settings().max_upload_mb, 42);
    // "60s" and "3.5" begin with valid digits, so a parser that stops at the first odd character
    // would wrongly accept them; the whole value has to be an integer.
    const std::pair<const char*, const char*> bad[] = {
        {"MAX_UPLOAD_MB", "abc"}, {"CLEANUP_TEMP_AFTER_SECONDS", "3.5"}, {"RATE_LIMIT_REQUESTS", ""},
        {"MAX_CONCURRENT_CONVERSIONS", "two"}, {"RATE_LIMIT_WINDOW_S", "60s"},
    };
    for (const auto& [name, value] : bad) {
        ScopedEnv scoped;
        scoped.set(name, value);
        try {
            read_service_settings();
            // Without this line a read that does not throw would skip the catch block and the case
            // would pass unnoticed.
            ADD_FAILURE() << name << " accepted '" << value << "'";
        } catch (const StartupError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid integer for ") + name + ": '" + value + "'");
        }
    }
}

TEST_F(SettingsTest, ZeroOrNegativeConversionSlotsAreRefusedAtStart) {
    // Both values parse as integers, so the refusal comes from a separate range check with its own
    // message, which shows the number without quotes.
    for (const char* value : {"0", "-1"}) {
        ScopedEnv scoped;
        scoped.set("MAX_CONCURRENT_CONVERSIONS", value);
        try {
            read_service_settings();
            ADD_FAILURE() << "started with " << value << " conversion slots";
        } catch (const StartupError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("MAX_CONCURRENT_CONVERSIONS must be at least 1: ") + value);
        }
    }
    // One is the lowest accepted value, which pins the limit from the other side.
    ScopedEnv scoped;
    scoped.set("MAX_CONCURRENT_CONVERSIONS", "1");
    EXPECT_EQ(read_service_settings().max_concurrent_conversions, 1);
}

TEST_F(SettingsTest, ServerRefusesToStartOnBadSettingsOrDirectories) {
    testing::TempDir root;
    testing::write_file(root / "blocker", "a file where a folder should be");
    env.set("PLYV_APP_ROOT", root.path().string());

    env.set("MAX_UPLOAD_MB", "lots");
    EXPECT_THROW_MSG(Server(ServerOptions{"127.0.0.1", 0, false}), StartupError, "invalid integer for MAX_UPLOAD_MB: 'lots'");
    // The bad integer has to go first, or the next start would fail on it again and never reach
    // the directories.
    env.set("MAX_UPLOAD_MB", std::nullopt);

    // The parent of this path is a regular file, so creating the directory fails whatever rights
    // the test runs with.
    env.set("PLYV_TMP", (root / "blocker" / "tmp").string());
    try {
        Server server(ServerOptions{"127.0.0.1", 0, false});
        ADD_FAILURE() << "started with an uncreatable work directory";
    } catch (const StartupError& e) {
        // Only the start of the message is compared; what follows the path is left open and
        // printed if the check fails.
        EXPECT_TRUE(std::string(e.what()).starts_with("cannot create directory " + (root / "blocker" / "tmp").string()))
            << e.what();
    }
}

TEST_F(SettingsTest, ServiceDirectoriesAreCreatedButNotTheFrontEnd) {
    testing::TempDir root;
    // Neither "deep" nor "app" exists yet, so the service has to create missing parents as well.
    env.set("PLYV_APP_ROOT", (root / "deep" / "app").string());
    Server server(ServerOptions{"127.0.0.1", 0, false});
    for (const char* dir : {"profiles", "user_profiles", "bambu_profiles", "rules", "tmp", "tmp_failed", "feedback"}) {
        EXPECT_TRUE(std::filesystem::is_directory(root / "deep" / "app" / dir)) << dir;
    }
    EXPECT_FALSE(std::filesystem::exists(root / "deep" / "app" / "frontend"));
}

}  // namespace
}  // namespace plyv::service

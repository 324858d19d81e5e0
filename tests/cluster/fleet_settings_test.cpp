// The settings of a server in a fleet: the Redis address and the shared folder come together or not at all.
#include <gtest/gtest.h>

#include "backend/service/redis_jobs.hpp"
#include "backend/service/server.hpp"
#include "backend/service/settings.hpp"
#include "support/scoped_env.hpp"

namespace plyv::service {
namespace {

// Each case either yields settings or throws StartupError, and both outcomes are compared with the
// error column, so an address wrongly accepted fails just as a wrong message does.
TEST(FleetSettingsTest, RedisAndTheSharedFolderGoTogetherAndTheAddressMustRead) {
    struct Case {
        const char* redis_url;
        const char* shared_outputs;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr},
        {"redis://127.0.0.1:6379/0", "/srv/outputs", nullptr},
        {"  redis://cache  ", "/srv/outputs", nullptr},
        {"redis://127.0.0.1:6379/0", nullptr, "PLYV_REDIS_URL and PLYV_SHARED_OUTPUTS go together: set both or neither"},
        {nullptr, "/srv/outputs", "PLYV_REDIS_URL and PLYV_SHARED_OUTPUTS go together: set both or neither"},
        {"127.0.0.1:6379", "/srv/outputs", "invalid PLYV_REDIS_URL: Redis address must start with redis://: '127.0.0.1:6379'"},
        {"redis://cache:99999", "/srv/outputs", "invalid PLYV_REDIS_URL: invalid port in Redis address 'redis://cache:99999'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.redis_url ? c.redis_url : "-") + " " + (c.shared_outputs ? c.shared_outputs : "-"));
        testing::ScopedEnv env;
        // A null pointer cannot be made into a std::string, so it is turned into an empty optional
        // first.
        env.set("PLYV_REDIS_URL", c.redis_url ? std::optional<std::string>(c.redis_url) : std::nullopt);
        env.set("PLYV_SHARED_OUTPUTS", c.shared_outputs ? std::optional<std::string>(c.shared_outputs) : std::nullopt);
        try {
            ServiceSettings s = read_service_settings();
            EXPECT_EQ(c.error, nullptr) << "accepted";
            EXPECT_EQ(s.shared(), c.redis_url != nullptr);
            if (c.redis_url) {
                EXPECT_EQ(s.redis_url.find(' '), std::string::npos);  // blanks around it are dropped
            }
            if (c.shared_outputs) {
                EXPECT_EQ(s.shared_outputs_dir, c.shared_outputs);
            }
        } catch (const StartupError& e) {
            // Has to stop the test here: the next line compares with c.error as text, which must
            // not be null.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(FleetSettingsTest, SweepRunsAFewTimesPerJobLifetimeWithinBounds) {
    using std::chrono::milliseconds;
    // The expected values fit a quarter of the lifetime held between 1 and 30 seconds: 8 s gives 2
    // s, 2 s would give 0.5 s and is raised to 1 s, and 300 s would give 75 s and is cut to 30 s.
    EXPECT_EQ(shared_sweep_interval(2), milliseconds(1000));
    EXPECT_EQ(shared_sweep_interval(8), milliseconds(2000));
    EXPECT_EQ(shared_sweep_interval(300), milliseconds(30000));
    // A lifetime of zero still gets the lower bound, so the sweep never runs without a pause.
    EXPECT_EQ(shared_sweep_interval(0), milliseconds(1000));
}

}  // namespace
}  // namespace plyv::service

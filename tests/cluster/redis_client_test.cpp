// The Redis adapter against a real redis-server: addresses, commands, counters and locks under contention,
// typed failures and the way back after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/support/redis.hpp"
#include "support/redis_server.hpp"

namespace plyv::redis {
namespace {

using namespace std::chrono_literals;

// Checks the Redis client from address parsing up to behaviour during an outage. The parsing tests
// need no server; the fixture starts a new redis-server for each of its tests and hands out
// separate clients on it, which stand for independent processes. The outage tests stop, freeze or
// restart that server while a client lives on, and their third client option sets how long a
// failed client refuses further attempts. Tests that use threads join them before reading the
// shared totals.
TEST(RedisUrlTest, ReadsHostPortDatabaseAndCredentials) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        int db;
        const char* username;
        const char* password;
    };
    // A missing port becomes 6379 and a missing database 0. In plyv:p@ss:w@cache:6390 the last @
    // ends the credentials and the first colon splits them, so the password p@ss:w may contain
    // both characters. IPv6 hosts need brackets in the address, but are stored without them.
    const Case cases[] = {
        {"redis://cache", "cache", 6379, 0, "", ""},
        {"redis://10.0.0.5:6380", "10.0.0.5", 6380, 0, "", ""},
        {"redis://10.0.0.5:6380/", "10.0.0.5", 6380, 0, "", ""},
        {"redis://127.0.0.1:7000/3", "127.0.0.1", 7000, 3, "", ""},
        {"redis://:s3cret@cache/2", "cache", 6379, 2, "", "s3cret"},
        {"redis://plyv:p@ss:w@cache:6390", "cache", 6390, 0, "plyv", "p@ss:w"},
        {"redis://[::1]:6400/1", "::1", 6400, 1, "", ""},
        {"redis://[fd00::2]", "fd00::2", 6379, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Endpoint e = parse_url(c.url);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.db, c.db);
        EXPECT_EQ(e.username, c.username);
        EXPECT_EQ(e.password, c.password);
    }
    // The stored host is ::1, so the brackets have to be put back, or the port could not be told
    // from the address.
    EXPECT_EQ(parse_url("redis://:s3cret@[::1]:6400/1").display(), "[::1]:6400/1");  // never the password
}

TEST(RedisUrlTest, RefusesAddressesItCannotRead) {
    // Ports must lie within 1 to 65535, so both 0 and 70000 are refused, and a colon with nothing
    // after it is an error rather than the default port. Credentials alone do not make up for a
    // missing host.
    const std::pair<const char*, const char*> cases[] = {
        {"cache:6379", "Redis address must start with redis://: 'cache:6379'"},
        {"rediss://cache", "Redis address must start with redis://: 'rediss://cache'"},
        {"redis://", "missing host in Redis address 'redis://'"},
        {"redis://:pw@/0", "missing host in Redis address 'redis://:pw@/0'"},
        {"redis://cache:", "invalid port in Redis address 'redis://cache:'"},
        {"redis://cache:http", "invalid port in Redis address 'redis://cache:http'"},
        {"redis://cache:70000", "invalid port in Redis address 'redis://cache:70000'"},
        {"redis://cache:0", "invalid port in Redis address 'redis://cache:0'"},
        {"redis://cache/two", "invalid database number in Redis address 'redis://cache/two'"},
        {"redis://cache/-1", "invalid database number in Redis address 'redis://cache/-1'"},
        {"redis://[::1", "invalid host in Redis address 'redis://[::1'"},
        {"redis://[::1]x", "invalid host in Redis address 'redis://[::1]x'"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        // The message is compared in full, which EXPECT_THROW could not do. Parsing without an
        // exception has to be reported explicitly, or an accepted bad address would pass
        // unnoticed.
        try {
            parse_url(url);
            ADD_FAILURE() << "accepted";
        } catch (const RedisUrlError& err) {
            EXPECT_EQ(std::string(err.what()), message);
        }
    }
}

class RedisClientTest : public ::testing::Test {
protected:
    // A skip returns before the server is created and keeps the test body from running, so bodies
    // may use the pointer without checking it.
    void SetUp() override {
        if (!testing::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed (scripts/setup.sh)";
        server = std::make_unique<testing::RedisServer>();
    }
    // Gives a new client on each call, so two calls never share connection state. Worker threads
    // call it too, each for a client of its own.
    Client connect(int db = 0) { return Client(parse_url(server->url(db))); }
    std::unique_ptr<testing::RedisServer> server;
};

TEST_F(RedisClientTest, SetGetDeleteWithExpiryAndOnlyIfAbsent) {
    Client redis = connect();
    EXPECT_EQ(redis.get("job:a"), std::nullopt);
    // The length is explicit because a plain literal would end at the NUL after 5 bytes; 5 + 1 + 8
    // makes 14.
    EXPECT_TRUE(redis.set("job:a", std::string("bytes\0with nul", 14)));
    EXPECT_EQ(redis.get("job:a"), std::string("bytes\0with nul", 14));  // binary-safe both ways
    // PTTL answers -1 for a key without expiry and -2 for a key that does not exist; both are used
    // in this test.
    EXPECT_EQ(redis.pttl("job:a"), -1);

    EXPECT_FALSE(redis.set("job:a", "other", std::nullopt, true));  // NX keeps the first value
    EXPECT_EQ(redis.get("job:a"), std::string("bytes\0with nul", 14));
    EXPECT_TRUE(redis.set("job:b", "x", 60s, true));
    std::int64_t ttl = redis.pttl("job:b");
    // The lower bound leaves one second for the time between the two commands.
    EXPECT_GT(ttl, 59000);
    EXPECT_LE(ttl, 60000);

    EXPECT_TRUE(redis.set("job:short", "x", 30ms));
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(redis.get("job:short"), std::nullopt);  // the server expired it
    EXPECT_EQ(redis.pttl("job:short"), -2);

    // Only keys that existed are counted: job:a and job:b give 2, job:none adds nothing.
    EXPECT_EQ(redis.del({"job:a", "job:b", "job:none"}), 2);
    EXPECT_EQ(redis.get("job:a"), std::nullopt);
}

TEST_F(RedisClientTest, DatabasesFromTheAddressAreSeparate) {
    Client zero = connect(0);
    Client three = connect(3);
    three.set("k", "in three");
    EXPECT_EQ(zero.get("k"), std::nullopt);
    EXPECT_EQ(three.get("k"), "in three");
}

TEST_F(RedisClientTest, ServerErrorsAreReplyErrorsAndTheConnectionStaysUsable) {
    Client redis = connect();
    redis.set("text", "not a number");
    // Three routes to a server error: a plain command, a failing script and the counter on a value
    // that is no integer. The read that follows uses the same client, so a leftover reply on the
    // connection would show up there as a wrong answer.
    EXPECT_THROW(redis.command({"INCR", "text"}), RedisReplyError);
    EXPECT_THROW(redis.eval("return redis.call('NOPE')", {}, {}), RedisReplyError);
    EXPECT_THROW(redis.incr_with_expiry("text", 1000ms), RedisReplyError);
    EXPECT_EQ(redis.get("text"), "not a number");
}

// Many clients on many threads count every hit exactly once, and the window starts with the first hit only.
TEST_F(RedisClientTest, CounterIsAtomicAndItsWindowStartsOnce) {
    constexpr int threads = 8, hits = 200;
    std::vector<std::thread> workers;
    std::atomic<int> firsts{0};
    std::atomic<std::int64_t> max_count{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // With one client per thread, nothing on the client side puts the increments in order;
            // the server has to.
            Client redis = connect();
            for (int i = 0; i < hits; ++i) {
                Counter c = redis.incr_with_expiry("rate:client", 60s);
                if (c.count == 1) ++firsts;
                std::int64_t seen = max_count.load();
                // Raises the shared maximum without a lock. When the exchange fails, seen is
                // reloaded: with a count of 7 against 5, if another thread stores 9 first, seen
                // becomes 9 and the loop ends without lowering it.
                while (c.count > seen && !max_count.compare_exchange_weak(seen, c.count)) {
                }
                EXPECT_GT(c.ttl_ms, 0);
                EXPECT_LE(c.ttl_ms, 60000);
            }
        });
    }
    for (auto& w : workers) w.join();
    // Of 8 * 200 = 1600 hits just one may see the count 1, and the highest count must be 1600. A
    // lost update would leave the maximum short.
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_EQ(max_count.load(), threads * hits);
    Client redis = connect();
    EXPECT_EQ(redis.get("rate:client"), std::to_string(threads * hits));

    // A window that ran out starts over at one.
    Counter first = redis.incr_with_expiry("rate:short", 40ms);
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(redis.incr_with_expiry("rate:short", 40ms).count, 2);
    // 90 ms is well past the 40 ms window, so the next hit must find no key and count from 1.
    std::this_thread::sleep_for(90ms);
    EXPECT_EQ(redis.incr_with_expiry("rate:short", 40ms).count, 1);

    // A counter somebody left without an expiry gets one instead of counting forever.
    redis.set("rate:stuck", "5");
    // The existing value is kept, 5 + 1 = 6, so a missing expiry has to be noticed by itself and
    // not by a count of 1.
    Counter stuck = redis.incr_with_expiry("rate:stuck", 1000ms);
    EXPECT_EQ(stuck.count, 6);
    EXPECT_GT(redis.pttl("rate:stuck"), 0);
}

TEST_F(RedisClientTest, LockIsExclusiveAndOnlyItsOwnerReleasesIt) {
    Client a = connect();
    Client b = connect();
    EXPECT_TRUE(a.try_lock("sweep", "token-a", 10s));
    EXPECT_FALSE(b.try_lock("sweep", "token-b", 10s));
    EXPECT_FALSE(b.unlock("sweep", "token-b"));  // not b's to release
    EXPECT_EQ(a.get("sweep"), "token-a");
    EXPECT_TRUE(a.unlock("sweep", "token-a"));
    // The first release removed the key, so a second one by the same owner reports false.
    EXPECT_FALSE(a.unlock("sweep", "token-a"));
    EXPECT_TRUE(b.try_lock("sweep", "token-b", 50ms));
    std::this_thread::sleep_for(100ms);  // a holder that died lets go when the lock expires
    EXPECT_TRUE(a.try_lock("sweep", "token-a", 10s));

    // Contended: exactly one of many takers wins.
    std::atomic<int> winners{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; ++t) {
        takers.emplace_back([&, t] {
            Client c = connect();
            // The 10 s lifetime outlasts the contest, so a second winner could not be explained by
            // the first lock expiring.
            if (c.try_lock("contended", "t" + std::to_string(t), 10s)) ++winners;
        });
    }
    for (auto& t : takers) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST_F(RedisClientTest, UnreachableServerIsATypedErrorThenTheClientReconnects) {
    // A pause of 0 ms lets this client try again as soon as the server is back; with a long pause
    // the ping after the restart would still fail.
    Client redis(parse_url(server->url()), {200ms, 500ms, 0ms});
    redis.set("kept", "1");
    server->stop();
    try {
        redis.get("kept");
        ADD_FAILURE() << "answered with the server stopped";
    } catch (const RedisUnavailable& err) {
        std::string text = err.what();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The rest of the message is left open because the reason may differ between
        // systems.
        EXPECT_EQ(text.rfind("Redis at 127.0.0.1:" + std::to_string(server->port()) + "/0 unreachable: ", 0), 0u) << text;
    }
    // Ping reports an outage as false, where get throws.
    EXPECT_FALSE(redis.ping());
    server->start();
    EXPECT_TRUE(redis.ping());
    EXPECT_EQ(redis.get("kept"), "1");  // the data came back with the server

    // A connection the server closed while idle costs the caller nothing: the command goes out again.
    connect().command({"CLIENT", "KILL", "TYPE", "normal"});  // every connection but the one asking
    EXPECT_EQ(redis.get("kept"), "1");
}

// A command without answer is neither sent twice nor followed by others until the pause is over.
TEST_F(RedisClientTest, AServerThatStopsAnsweringIsLeftAloneDuringThePause) {
    Client redis(parse_url(server->url()), {200ms, 200ms, 60s});
    redis.set("hits", "0");
    server->freeze();
    EXPECT_THROW(redis.command({"INCR", "hits"}), RedisUnavailable);  // sent, unanswered
    EXPECT_THROW(redis.command({"INCR", "hits"}), RedisUnavailable);  // not sent
    EXPECT_FALSE(redis.ping());
    server->thaw();
    // The value tells what reached the server: 0 would mean the first INCR was never sent, 2 that
    // it was repeated or that the second call went out during the pause. A new client reads it
    // because the old one is still pausing.
    EXPECT_EQ(connect().get("hits"), "1");
}

TEST(RedisClientOfflineTest, AfterAFailedConnectionCallsFailAtOnceDuringThePause) {
    std::uint16_t port = testing::free_loopback_port();
    Client redis(parse_url("redis://127.0.0.1:" + std::to_string(port)), {200ms, 200ms, 60s});
    EXPECT_THROW(redis.get("k"), RedisUnavailable);
    // Something listens there now, but the pause is not over: no new attempt is made yet.
    if (testing::RedisServer::available()) {
        testing::TempDir dir;
        testing::ChildProcess late(testing::find_program("redis-server"),
                                   {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"},
                                   dir / "redis.log");
        // Waiting for the port makes sure that the failure below comes from the pause and not from
        // a server still starting.
        late.wait_until([&] { return testing::port_accepts(port); }, "late redis-server");
        EXPECT_THROW(redis.get("k"), RedisUnavailable);
        // The pause belongs to the client that failed, so a new client on the same address
        // connects at once.
        Client fresh(parse_url("redis://127.0.0.1:" + std::to_string(port)));
        EXPECT_TRUE(fresh.ping());
    }
}

}  // namespace
}  // namespace plyv::redis

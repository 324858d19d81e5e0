// Admission: client keys, the rate-limit budget and the asynchronous conversion slot.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "backend/service/limits.hpp"

namespace plyv::service {
namespace {

const std::vector<std::string> TRUSTED = {"127.0.0.1", "::1"};

Request request_from(std::string peer, std::string method = "POST", std::string path = "/api/convert",
                     HeaderList headers = {}) {
    Request r;
    r.peer = std::move(peer);
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
}

TEST(ClientIpTest, ForwardedForCountsOnlyFromTrustedProxies) {
    struct Case {
        std::string peer;
        std::optional<std::string> forwarded;
        std::string expected;
    } cases[] = {
        {"127.0.0.1", " 203.0.113.7 , 10.0.0.1", "203.0.113.7"},
        {"::1", "2001:db8::5", "2001:db8::5"},
        {"::ffff:127.0.0.1", "203.0.113.9", "203.0.113.9"},
        {"127.0.0.1", " , 10.0.0.1", "127.0.0.1"},
        {"127.0.0.1", std::nullopt, "127.0.0.1"},
        {"198.51.100.4", "203.0.113.7", "198.51.100.4"},  // a client cannot choose its own key
        {"", std::nullopt, "unknown"},
    };
    for (const auto& c : cases) {
        HeaderList headers;
        if (c.forwarded) headers.emplace_back("x-forwarded-for", *c.forwarded);
        EXPECT_EQ(detail::client_ip(request_from(c.peer, "GET", "/", headers), TRUSTED), c.expected) << c.peer;
    }
}

TEST(RateLimitTest, OnlyTheLimitedPathsDrawOnTheBudget) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"POST", "/api/convert", true},       {"POST", "/api/convert-bambu", true},
        {"POST", "/api/suggest-profile", true}, {"POST", "/api/feedback", true},
        {"GET", "/api/rules", false},         {"GET", "/api/rules/", false},
        {"GET", "/api/rules//", false},       {"GET", "/api/rules/x", true},
        {"POST", "/api/rules", true},         {"POST", "/api/rules/test-match", true},
        {"DELETE", "/api/rules/x", true},     {"GET", "/api/profiles", false},
        {"GET", "/api/config", false},        {"GET", "/api/health", false},
        {"GET", "/api/download/abc", false},
    };
    for (const auto& [method, path, limited] : cases) {
        EXPECT_EQ(RateLimiter::is_limited(method, path), limited) << method << " " << path;
    }
}

void expect_refused(RateLimiter& limiter, const Request& request, RateLimiter::Clock::time_point now) {
    try {
        limiter.check_rate_limit(request, now);
        ADD_FAILURE() << "admitted over the budget";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 429);
        EXPECT_EQ(e.detail, "trop de requêtes — réessayez dans une minute");
    }
}

TEST(RateLimitTest, SixtyFirstIsRefusedUntilTheOldestLeavesTheWindow) {
    using namespace std::chrono_literals;
    RateLimiter limiter(60, 60, TRUSTED);
    const Request request = request_from("198.51.100.4");
    const auto t0 = RateLimiter::Clock::now();
    for (int i = 0; i < 60; ++i) limiter.check_rate_limit(request, t0 + i * 100ms);
    expect_refused(limiter, request, t0 + 10s);
    expect_refused(limiter, request, t0 + 60s);  // exactly 60 s old still counts
    // Refusals are not recorded: once the oldest is over 60 s old, one more passes.
    limiter.check_rate_limit(request, t0 + 60s + 1ms);
    expect_refused(limiter, request, t0 + 60s + 2ms);
    // Unlimited paths are never refused.
    limiter.check_rate_limit(request_from("198.51.100.4", "GET", "/api/profiles"), t0 + 60s + 3ms);
}

TEST(RateLimitTest, ForwardedClientsHaveSeparateBudgets) {
    RateLimiter limiter(2, 60, TRUSTED);
    const auto now = RateLimiter::Clock::now();
    auto via_proxy = [](const char* client) {
        return request_from("127.0.0.1", "POST", "/api/feedback", {{"X-Forwarded-For", client}});
    };
    limiter.check_rate_limit(via_proxy("203.0.113.1"), now);
    limiter.check_rate_limit(via_proxy("203.0.113.1"), now);
    expect_refused(limiter, via_proxy("203.0.113.1"), now);
    limiter.check_rate_limit(via_proxy("203.0.113.2"), now);
}

// Runs a coroutine that takes a slot and records when it got it or was refused.
struct SlotUser {
    std::optional<SlotPermit> permit;
    std::optional<int> refused_status;
};

void take_slot(asio::io_context& io, ConversionSlots& slots, SlotUser& user) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                user.permit.emplace(co_await slots.conversion_slot());
            } catch (const HttpError& e) {
                user.refused_status = e.status;
                EXPECT_EQ(e.detail, "serveur occupé — réessayez dans quelques instants");
            }
        },
        asio::detached);
}

TEST(ConversionSlotTest, ThirdWaitsAndGetsTheFirstFreedPermit) {
    asio::io_context io;
    ConversionSlots slots(io.get_executor(), 2, std::chrono::seconds(60));
    SlotUser a, b, c;
    take_slot(io, slots, a);
    take_slot(io, slots, b);
    take_slot(io, slots, c);
    io.poll();
    EXPECT_TRUE(a.permit && b.permit);
    EXPECT_FALSE(c.permit || c.refused_status);
    EXPECT_EQ(slots.waiting(), 1u);

    a.permit.reset();  // leaving the slot hands the permit over
    io.restart();
    io.poll();
    ASSERT_TRUE(c.permit.has_value());
    EXPECT_EQ(slots.available(), 0);
    b.permit.reset();
    c.permit.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(slots.available(), 2);
}

TEST(ConversionSlotTest, WaitEndsIn503AndTheWaiterLeavesTheQueue) {
    asio::io_context io;
    ConversionSlots slots(io.get_executor(), 1, std::chrono::milliseconds(20));
    SlotUser holder, late;
    take_slot(io, slots, holder);
    take_slot(io, slots, late);
    io.run_for(std::chrono::seconds(5));  // ends once the late one has given up
    EXPECT_TRUE(holder.permit.has_value());
    EXPECT_EQ(late.refused_status, 503);
    EXPECT_EQ(slots.waiting(), 0u);
    holder.permit.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(slots.available(), 1);
}

TEST(ConversionSlotTest, PermitReturnsWhenTheHolderFails) {
    asio::io_context io;
    ConversionSlots slots(io.get_executor(), 1);
    bool failed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            SlotPermit permit = co_await slots.conversion_slot();
            throw std::runtime_error("conversion failed");
        },
        [&](std::exception_ptr e) { failed = e != nullptr; });
    io.run();
    EXPECT_TRUE(failed);
    EXPECT_EQ(slots.available(), 1);
}

}  // namespace
}  // namespace plyv::service

// Admission: client keys, the rate-limit budget and the asynchronous conversion slot.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/service/limits.hpp"

namespace plyv::service {
namespace {

// Proxies whose forwarding header is believed in the rate limit tests. A request from another peer
// is counted under the peer address itself.
const std::vector<std::string> TRUSTED = {"127.0.0.1", "::1"};

// The defaults describe a request that draws on the budget, so most rate limit tests need to name
// just the peer.
Request request_from(std::string peer, std::string method = "POST", std::string path = "/api/convert",
                     HeaderList headers = {}) {
    Request r;
    r.peer = std::move(peer);
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
}

// Each proxy appends the address it saw, so only the right-most untrusted entry is a fact; what lies
// left of it the client wrote itself.
TEST(ClientIpTest, RightMostUntrustedForwardedEntryFromTrustedProxiesOnly) {
    // Has one more proxy than TRUSTED, so that a chain of two trusted hops can be tested.
    const std::vector<std::string> trusted = {"127.0.0.1", "::1", "10.0.0.1"};
    struct Case {
        std::string peer;
        std::vector<std::string> forwarded;  // one header line each
        std::string expected;
    } cases[] = {
        {"127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
        {"127.0.0.1", {"spoofed, 203.0.113.7"}, "203.0.113.7"},
        {"127.0.0.1", {" 198.51.100.1 , 203.0.113.7 , 10.0.0.1"}, "203.0.113.7"},  // through two proxies
        {"127.0.0.1", {"1.1.1.1", "203.0.113.7"}, "203.0.113.7"},  // a second header line counts too
        {"::1", {"2001:db8::5"}, "2001:db8::5"},
        {"::ffff:127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
        {"127.0.0.1", {" , 10.0.0.1"}, "10.0.0.1"},  // every hop trusted: the furthest one
        {"127.0.0.1", {" , "}, "127.0.0.1"},
        {"127.0.0.1", {}, "127.0.0.1"},
        {"198.51.100.4", {"203.0.113.7"}, "198.51.100.4"},  // a client cannot choose its own key
        {"", {}, "unknown"},
    };
    for (const auto& c : cases) {
        HeaderList headers;
        for (const auto& line : c.forwarded) headers.emplace_back("x-forwarded-for", line);
        EXPECT_EQ(detail::client_ip(request_from(c.peer, "GET", "/", headers), trusted), c.expected)
            << c.peer << " " << (c.forwarded.empty() ? "" : c.forwarded.back());
    }
}

// Method and path decide together. Reading the rule list is free, even with trailing slashes, but
// reading a single rule or posting to the same list path is counted.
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

// Refused with the window's text; returns the Retry-After seconds.
std::int64_t expect_refused(RateLimiter& limiter, const Request& request, RateLimiter::Clock::time_point now,
                            const std::string& text = "trop de requêtes — réessayez dans une minute") {
    try {
        limiter.check_rate_limit(request, now);
        ADD_FAILURE() << "admitted over the budget";
    } catch (const HttpError& e) {
        EXPECT_EQ(http_status(e.kind), 429);
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(e.code, "rate-limited");
        if (e.retry_after_seconds) return *e.retry_after_seconds;
        ADD_FAILURE() << "no Retry-After";
    }
    return -1;
}

TEST(RateLimitTest, SixtyFirstIsRefusedUntilTheOldestLeavesTheWindow) {
    using namespace std::chrono_literals;
    // The first two numbers are the budget and the window in seconds, here 60 requests in 60
    // seconds.
    RateLimiter limiter(60, 60, TRUSTED);
    const Request request = request_from("198.51.100.4");
    // All later times are offsets from this point and are passed in, so the test covers a minute
    // without waiting.
    const auto t0 = RateLimiter::Clock::now();
    // The requests fall at 0 to 5.9 seconds, which gives each its own moment of leaving the
    // window.
    for (int i = 0; i < 60; ++i) limiter.check_rate_limit(request, t0 + i * 100ms);
    EXPECT_EQ(expect_refused(limiter, request, t0 + 10s), 50);  // the oldest leaves the window in 50 s
    // The remaining wait is zero here, yet the header says 1, so a refused client is never told to
    // retry at once.
    EXPECT_EQ(expect_refused(limiter, request, t0 + 60s), 1);  // exactly 60 s old still counts
    // Refusals are not recorded: once the oldest is over 60 s old, one more passes.
    limiter.check_rate_limit(request, t0 + 60s + 1ms);
    // Only the request at 0 seconds has expired. The other 59 and the one just admitted fill the
    // budget again until 60.1 seconds.
    expect_refused(limiter, request, t0 + 60s + 2ms);
    // Unlimited paths are never refused.
    limiter.check_rate_limit(request_from("198.51.100.4", "GET", "/api/profiles"), t0 + 60s + 3ms);
}

// Both clients arrive through the same proxy at the same instant, so the forwarded address alone
// separates them. The header name is capitalised here and lower case in the client key test, and
// both spellings are found.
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

// Whole multiples of 60 are given in minutes and everything else in seconds, so 90 stays 90
// seconds. A single unit gets its own singular wording.
TEST(RateLimitTest, TheRefusalNamesTheConfiguredWindow) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {60, "trop de requêtes — réessayez dans une minute"},
        {120, "trop de requêtes — réessayez dans 2 minutes"},
        {10, "trop de requêtes — réessayez dans 10 secondes"},
        {1, "trop de requêtes — réessayez dans une seconde"},
        {90, "trop de requêtes — réessayez dans 90 secondes"},
    };
    for (const auto& [window, text] : cases) {
        // With a budget of one, the second request at the same instant is refused, and the wait is
        // the whole window.
        RateLimiter limiter(1, window, TRUSTED);
        const Request request = request_from("198.51.100.4");
        const auto t0 = RateLimiter::Clock::now();
        limiter.check_rate_limit(request, t0);
        EXPECT_EQ(expect_refused(limiter, request, t0, text), window) << window;
    }
}

TEST(RateLimitTest, ClientsLeaveTheTableWithTheirWindowAndTheTableStaysBounded) {
    using namespace std::chrono_literals;
    // The last argument caps the number of clients tracked at once.
    RateLimiter limiter(5, 60, TRUSTED, 100);
    const auto t0 = RateLimiter::Clock::now();
    auto from = [](int i) { return request_from("127.0.0.1", "POST", "/api/feedback", {{"X-Forwarded-For", "203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)}}); };
    for (int i = 0; i < 1000; ++i) limiter.check_rate_limit(from(i), t0 + i * 1ms);
    // The 1000 clients arrive within one second, so none has expired. The table stays at 100 by
    // giving up entries still inside their window.
    EXPECT_EQ(limiter.tracked_clients(), 100u);

    // A client still inside its window keeps its count even while others come and go.
    const Request steady = request_from("203.0.113.50");
    // Uses up the whole budget of five while the table is full. The newcomer on the next line then
    // needs room, and this client's entry must not be the one to go, or its count would start
    // again from zero.
    for (int i = 0; i < 5; ++i) limiter.check_rate_limit(steady, t0 + 2s);
    limiter.check_rate_limit(from(5000), t0 + 3s);
    expect_refused(limiter, steady, t0 + 4s);

    // Once every window has passed, one request leaves only its own entry behind.
    limiter.check_rate_limit(request_from("203.0.113.51"), t0 + 200s);
    // The last admitted request was at 3 seconds, so at 200 seconds every earlier entry is out of
    // its window.
    EXPECT_EQ(limiter.tracked_clients(), 1u);
}

// Runs a coroutine that takes a slot and records when it got it or was refused.
struct SlotUser {
    // Kept outside the coroutine, so the slot stays taken after the coroutine ends and until the
    // test resets it.
    std::optional<SlotPermit> permit;
    // While this and the permit are both empty, the user is still waiting.
    std::optional<int> refused_status;
};

void take_slot(asio::io_context& io, ConversionSlots& slots, SlotUser& user, std::uint64_t bytes = 0) {
    asio::co_spawn(
        io,
        [&, bytes]() -> asio::awaitable<void> {
            try {
                user.permit.emplace(co_await slots.conversion_slot(bytes));
            } catch (const HttpError& e) {
                user.refused_status = http_status(e.kind);
                EXPECT_EQ(std::string(e.what()), "serveur occupé — réessayez dans quelques instants");
                EXPECT_EQ(e.retry_after_seconds, 15);
            }
        },
        asio::detached);
}

TEST(ConversionSlotTest, ThirdWaitsAndGetsTheFirstFreedPermit) {
    asio::io_context io;
    // Two slots and a wait of 60 seconds, far longer than the test runs, so no refusal can
    // interfere.
    ConversionSlots slots(io.get_executor(), 2, std::chrono::seconds(60));
    SlotUser a, b, c;
    take_slot(io, slots, a);
    take_slot(io, slots, b);
    take_slot(io, slots, c);
    // Runs whatever is ready and returns without blocking, which leaves the third user suspended
    // in the queue.
    io.poll();
    EXPECT_TRUE(a.permit && b.permit);
    EXPECT_FALSE(c.permit || c.refused_status);
    EXPECT_EQ(slots.waiting(), 1u);

    a.permit.reset();  // leaving the slot hands the permit over
    // A context that ran out of work stays stopped until it is restarted, and polling it would
    // then do nothing.
    io.restart();
    io.poll();
    ASSERT_TRUE(c.permit.has_value());
    // The freed permit went straight to the waiter and never showed up as available.
    EXPECT_EQ(slots.available(), 0);
    b.permit.reset();
    c.permit.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(slots.available(), 2);
}

TEST(ConversionSlotTest, WaitEndsIn503AndTheWaiterLeavesTheQueue) {
    asio::io_context io;
    // One slot and a wait of 20 ms, so the second user gives up quickly.
    ConversionSlots slots(io.get_executor(), 1, std::chrono::milliseconds(20));
    SlotUser holder, late;
    take_slot(io, slots, holder);
    take_slot(io, slots, late);
    // The five seconds are an upper limit. The holder's coroutine has ended by then, so no work is
    // left after the refusal and the call returns early.
    io.run_for(std::chrono::seconds(5));  // ends once the late one has given up
    EXPECT_TRUE(holder.permit.has_value());
    EXPECT_EQ(late.refused_status, 503);
    // A waiter left in the queue could swallow the next freed permit. The release below shows that
    // the slot comes back instead.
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
            // The permit is local to the coroutine, so the exception destroys it while unwinding
            // and the slot is returned without any explicit release.
            SlotPermit permit = co_await slots.conversion_slot();
            throw std::runtime_error("conversion failed");
        },
        [&](std::exception_ptr e) { failed = e != nullptr; });
    io.run();
    EXPECT_TRUE(failed);
    EXPECT_EQ(slots.available(), 1);
}

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;

// Free slots are not enough: the second large model waits for the memory the first holds, and a small one that
// came after it waits behind it instead of overtaking it for ever.
TEST(ConversionSlotTest, LargeModelsWaitForMemoryInArrivalOrder) {
    asio::io_context io;
    ConversionSlots slots(io.get_executor(), 8, std::chrono::seconds(60), 1000 * MIB);
    SlotUser large, second_large, small;
    take_slot(io, slots, large, 700 * MIB);
    take_slot(io, slots, second_large, 700 * MIB);
    take_slot(io, slots, small, 100 * MIB);
    io.poll();
    EXPECT_TRUE(large.permit.has_value());
    EXPECT_FALSE(second_large.permit || second_large.refused_status);
    EXPECT_FALSE(small.permit || small.refused_status);
    EXPECT_EQ(slots.waiting(), 2u);
    EXPECT_EQ(slots.memory_available(), 300 * MIB);

    large.permit.reset();
    io.restart();
    io.poll();
    EXPECT_TRUE(second_large.permit && small.permit);
    EXPECT_EQ(slots.memory_available(), 200 * MIB);
    EXPECT_EQ(slots.available(), 6);
    second_large.permit.reset();
    small.permit.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(slots.memory_available(), 1000 * MIB);
    EXPECT_EQ(slots.available(), 8);
}

// A model larger than the whole budget runs alone rather than never; one that cannot wait long enough gets the
// 503 with its Retry-After, and the one behind it is let in at once.
TEST(ConversionSlotTest, OverBudgetRunsAloneAndATimedOutWaiterLetsTheNextIn) {
    asio::io_context io;
    ConversionSlots slots(io.get_executor(), 4, std::chrono::milliseconds(20), 1000 * MIB);
    SlotUser running, huge, small;
    take_slot(io, slots, running, 400 * MIB);
    take_slot(io, slots, huge, 5000 * MIB);
    io.poll();
    EXPECT_FALSE(huge.permit.has_value());
    take_slot(io, slots, small, 100 * MIB);
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(huge.refused_status, 503);
    EXPECT_TRUE(small.permit.has_value());
    running.permit.reset();
    small.permit.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(slots.memory_available(), 1000 * MIB);

    SlotUser alone;
    take_slot(io, slots, alone, 5000 * MIB);
    io.restart();
    io.poll();
    ASSERT_TRUE(alone.permit.has_value());
    EXPECT_EQ(slots.memory_available(), 0u);
    alone.permit.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(slots.memory_available(), 1000 * MIB);
}

}  // namespace
}  // namespace plyv::service

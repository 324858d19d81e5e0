// Admission control: the per-client rate limit and the process-wide conversion slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/service/asio.hpp"
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend/service/http.hpp"

namespace plyv::service {

namespace detail {

// Client key of a request. Behind a trusted proxy: the right-most X-Forwarded-For entry (all such
// headers in order) that is not itself a trusted proxy, since entries left of it are whatever the client
// chose to send; the left-most entry when every one is trusted. Else the peer's host, else "unknown".
std::string client_ip(const Request& request, const std::vector<std::string>& trusted_proxies);

// Whether a peer address is one of the trusted proxies.
bool is_trusted_proxy(std::string_view peer, const std::vector<std::string>& trusted_proxies);

}  // namespace detail

// The 429 text for a window: "trop de requêtes — réessayez dans une minute" for 60 s.
std::string rate_limit_message(std::int64_t window_seconds);
// The refusal of a client over its rate: "rate-limited", with its Retry-After.
HttpError rate_limited(std::int64_t window_seconds, std::int64_t retry_after_seconds);

// The per-client budget on the requests is_limited names: RateLimiter in this process, RedisRateLimiter
// (redis_jobs.hpp) across every server of a fleet.
class RequestLimiter {
public:
    virtual ~RequestLimiter() = default;
    // Returns, or refuses with HttpError 429 rate_limit_message(window) and a Retry-After.
    virtual void check_rate_limit(const Request& request) = 0;
};

// Sliding-window budget per client key. A client's entry goes once its newest counted request has left
// the window; past max_clients keys, the one seen longest ago makes room, so spoofed keys cannot grow it.
class RateLimiter : public RequestLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t DEFAULT_MAX_CLIENTS = 50000;
    RateLimiter(std::int64_t requests, std::int64_t window_seconds, std::vector<std::string> trusted_proxies,
                std::size_t max_clients = DEFAULT_MAX_CLIENTS);

    // Returns, or refuses with HttpError 429 rate_limit_message(window) and a Retry-After of the seconds
    // until the oldest counted request leaves the window.
    void check_rate_limit(const Request& request) override;
    void check_rate_limit(const Request& request, Clock::time_point now);

    // Whether a path draws on the budget at all.
    static bool is_limited(std::string_view method, std::string_view path);

    std::size_t tracked_clients() const;

private:
    struct Client {
        std::deque<Clock::time_point> hits;
        std::list<std::string>::iterator recency;
    };
    void forget_idle(Clock::time_point now);

    std::int64_t requests_;
    std::int64_t window_seconds_;
    std::chrono::duration<double> window_;
    std::vector<std::string> trusted_proxies_;
    std::size_t max_clients_;
    mutable std::mutex mutex_;
    std::map<std::string, Client, std::less<>> table_;
    std::list<std::string> recency_;  // most recently counted first
};

class ConversionSlots;

// What a 503 for a busy or full service tells the client to wait.
inline constexpr std::int64_t BUSY_RETRY_AFTER_SECONDS = 15;

// A held permit; returns it when destroyed, whatever the way out.
class SlotPermit {
public:
    SlotPermit() = default;
    SlotPermit(ConversionSlots* owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    SlotPermit(SlotPermit&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    SlotPermit& operator=(SlotPermit&& other) noexcept;
    SlotPermit(const SlotPermit&) = delete;
    SlotPermit& operator=(const SlotPermit&) = delete;
    ~SlotPermit() { release(); }
    void release();

private:
    ConversionSlots* owner_ = nullptr;
    std::uint64_t bytes_ = 0;  // of the memory budget
};

// A counting semaphore on the event loop, beside a memory budget: a conversion takes a slot and the memory it is
// expected to need, so a burst of large models waits instead of exhausting memory. Waiters park on timers, so
// waiting never blocks the loop, and are served in arrival order. Acquire and release on the executor it was
// made with; the counts may be read from any thread (a scrape answered where it arrives).
class ConversionSlots {
public:
    // `memory_budget` in bytes; 0 bounds by the slots alone.
    ConversionSlots(asio::any_io_executor executor, std::int64_t permits,
                    std::chrono::milliseconds max_wait = std::chrono::seconds(120), std::uint64_t memory_budget = 0);

    // Waits for a slot and `bytes` of the budget (one larger than the whole budget takes all of it, so it runs
    // alone rather than never); HttpError 503 "serveur occupé — réessayez dans quelques instants" with a
    // Retry-After after max_wait.
    asio::awaitable<SlotPermit> conversion_slot(std::uint64_t bytes = 0);

    std::int64_t available() const { return available_.load(); }
    std::uint64_t memory_available() const { return memory_available_.load(); }
    std::size_t waiting() const { return waiting_.load(); }

private:
    friend class SlotPermit;
    struct Waiter {
        Waiter(asio::any_io_executor ex, std::uint64_t wanted) : timer(ex), bytes(wanted) {}
        asio::steady_timer timer;
        std::uint64_t bytes;
        bool granted = false;
    };
    std::uint64_t bounded(std::uint64_t bytes) const;
    bool fits(std::uint64_t bytes) const;
    void release_one(std::uint64_t bytes);
    void grant_waiters();

    asio::any_io_executor executor_;
    std::atomic<std::int64_t> available_;
    std::chrono::milliseconds max_wait_;
    std::uint64_t memory_budget_;
    std::atomic<std::uint64_t> memory_available_;
    std::list<std::shared_ptr<Waiter>> waiters_;
    std::atomic<std::size_t> waiting_{0};  // waiters_.size(), for readers off the executor
};

}  // namespace plyv::service

// Rate limit per client key and the asynchronous conversion semaphore.
#include "backend/service/limits.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/support/messages.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

// Decides whether a request may go ahead, first by its client's recent request count, then by free
// conversion slots and memory. The rate limiter derives a client key from the peer or its
// forwarding headers, then checks that key's hit times under a mutex, keeping a table and a
// recency list that must hold the same keys. The conversion semaphore uses no mutex: its waiter
// queue belongs to one executor, and permits post their release back to it. Both refuse by
// throwing an error that carries a retry delay.
constexpr std::array<std::string_view, 5> RATE_LIMITED_PREFIXES = {"/api/convert", "/api/suggest-profile",
                                                                   "/api/rules", "/api/feedback", "/api/check"};

// "::ffff:127.0.0.1" is how a dual-stack socket shows an IPv4 peer.
std::string_view plain_address(std::string_view peer) {
    constexpr std::string_view mapped = "::ffff:";
    // The dot test limits this to the dotted IPv4 form; a mapped address written in hexadecimal
    // groups is returned unchanged. The result is a view into the argument, so the caller's string
    // must outlive it.
    if (peer.size() > mapped.size() && text::lower(peer.substr(0, mapped.size())) == mapped &&
        peer.find('.') != std::string_view::npos) {
        return peer.substr(mapped.size());
    }
    return peer;
}

}  // namespace

namespace detail {

// Entries are compared as exact text, so a network range never matches. Both spellings of the peer
// are tried, which lets the list name either the plain or the mapped form.
bool is_trusted_proxy(std::string_view peer, const std::vector<std::string>& trusted_proxies) {
    std::string_view address = plain_address(peer);
    for (const auto& proxy : trusted_proxies) {
        if (proxy == "*" || proxy == address || proxy == peer) return true;
    }
    return false;
}

// With proxies p and q trusted, peer p and the header "a, b, q", the walk from the right skips q
// and returns b. The peer is tested first, so a direct client cannot pick its own key by sending
// the header.
std::string client_ip(const Request& request, const std::vector<std::string>& trusted_proxies) {
    if (is_trusted_proxy(request.peer, trusted_proxies)) {
        std::vector<std::string> hops;
        for (const auto& [name, value] : request.headers) {
            if (text::lower(name) != "x-forwarded-for") continue;
            for (const auto& piece : text::split(value, ",")) {
                std::string hop = text::trim(piece);
                // Blank pieces, as in "a,,b", are dropped so that they cannot become an empty key.
                if (!hop.empty()) hops.push_back(hop);
            }
        }
        for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
            if (!is_trusted_proxy(*it, trusted_proxies)) return *it;
        }
        if (!hops.empty()) return hops.front();
    }
    if (request.peer.empty()) return "unknown";
    return request.peer;
}

}  // namespace detail

namespace {

// The wait is worded by the catalogue in the reader's language, not in the one of the thread that refused.
json::Value window_params(std::int64_t window_seconds) {
    json::Value when;
    // 120 becomes 2 minutes, while 90 stays 90 seconds. The test for a positive value keeps 0 out
    // of the minutes branch, since 0 % 60 is also 0.
    if (window_seconds > 0 && window_seconds % 60 == 0) {
        when = window_seconds == 60 ? message_piece("time.one-minute")
                                    : message_piece("time.minutes", json::Value{{"count", window_seconds / 60}});
    } else {
        when = window_seconds == 1 ? message_piece("time.one-second")
                                   : message_piece("time.seconds", json::Value{{"count", window_seconds}});
    }
    return json::Value{{"when", std::move(when)}};
}

}  // namespace

std::string rate_limit_message(std::int64_t window_seconds) {
    return rate_limited(window_seconds, 1).message(Language::fr);
}

HttpError rate_limited(std::int64_t window_seconds, std::int64_t retry_after_seconds) {
    return retry_later(RefusalKind::too_many_requests, "rate-limited", retry_after_seconds, window_params(window_seconds));
}

// At least one client is kept: with a limit of 0, the eviction in check_rate_limit would read the
// back of an empty list.
RateLimiter::RateLimiter(std::int64_t requests, std::int64_t window_seconds, std::vector<std::string> trusted,
                         std::size_t max_clients)
    : requests_(requests),
      window_seconds_(window_seconds),
      window_(static_cast<double>(window_seconds)),
      trusted_proxies_(std::move(trusted)),
      max_clients_(std::max<std::size_t>(1, max_clients)) {}

std::size_t RateLimiter::tracked_clients() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

// The caller must hold mutex_. An entry without hits, left when the request that created it was
// refused, is dropped here too.
void RateLimiter::forget_idle(Clock::time_point now) {
    // The least recent client has the oldest newest hit: once it is still inside the window, all are.
    while (!recency_.empty()) {
        auto it = table_.find(recency_.back());
        if (it != table_.end() && !it->second.hits.empty() && now - it->second.hits.back() <= window_) break;
        if (it != table_.end()) table_.erase(it);
        recency_.pop_back();
    }
}

// Matching is by prefix, so longer paths below these count as well. GET /api/rules is exempt with
// or without trailing slashes, but GET /api/rules/x is not.
bool RateLimiter::is_limited(std::string_view method, std::string_view path) {
    bool limited = false;
    for (auto prefix : RATE_LIMITED_PREFIXES) {
        if (path.substr(0, prefix.size()) == prefix) limited = true;
    }
    if (!limited) return false;
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    return !(method == "GET" && trimmed == "/api/rules");
}

void RateLimiter::check_rate_limit(const Request& request) { check_rate_limit(request, Clock::now()); }

void RateLimiter::check_rate_limit(const Request& request, Clock::time_point now) {
    if (!is_limited(request.method, request.path)) return;
    std::string key = detail::client_ip(request, trusted_proxies_);
    std::lock_guard lock(mutex_);
    forget_idle(now);
    auto it = table_.find(key);
    if (it == table_.end()) {
        if (table_.size() >= max_clients_) {
            // The table entry goes first because its key is read from the list node that the next
            // line destroys.
            table_.erase(recency_.back());
            recency_.pop_back();
        }
        recency_.push_front(key);
        it = table_.emplace(std::move(key), Client{{}, recency_.begin()}).first;
    }
    auto& hits = it->second.hits;
    while (!hits.empty() && now - hits.front() > window_) hits.pop_front();
    // With 3 requests per 60 s and hits at 0, 20 and 50, a request at 55 is refused with a wait of
    // 60 - 55 = 5 s. Without hits, which takes a budget of 0 or less, the wait is the whole
    // window.
    if (static_cast<std::int64_t>(hits.size()) >= requests_) {
        double wait = hits.empty() ? window_.count()
                                    : std::chrono::duration<double>(window_ - (now - hits.front())).count();
        throw rate_limited(window_seconds_, static_cast<std::int64_t>(std::ceil(wait)));
    }
    // Reached by accepted requests only, so repeated refusals do not lengthen the wait.
    hits.push_back(now);
    // Splicing moves the node without invalidating the stored iterator, and keeps the list ordered
    // by newest hit as forget_idle expects.
    recency_.splice(recency_.begin(), recency_, it->second.recency);
}

SlotPermit& SlotPermit::operator=(SlotPermit&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

// Clearing owner_ first makes a second call do nothing. The dispatch runs at once on the executor
// and is queued from elsewhere; the slots object must still exist when it runs.
void SlotPermit::release() {
    if (ConversionSlots* owner = std::exchange(owner_, nullptr)) {
        asio::dispatch(owner->executor_, [owner, bytes = std::exchange(bytes_, 0)] { owner->release_one(bytes); });
    }
}

ConversionSlots::ConversionSlots(asio::any_io_executor executor, std::int64_t permits,
                                 std::chrono::milliseconds max_wait, std::uint64_t memory_budget)
    : executor_(std::move(executor)),
      available_(permits),
      max_wait_(max_wait),
      memory_budget_(memory_budget),
      memory_available_(memory_budget) {}

// With a budget of 8, a request for 10 becomes 8 and fits only once the whole budget is free.
// Without a budget it becomes 0, which fits the 0 available.
std::uint64_t ConversionSlots::bounded(std::uint64_t bytes) const {
    return memory_budget_ == 0 ? 0 : std::min(bytes, memory_budget_);
}

bool ConversionSlots::fits(std::uint64_t bytes) const { return available_ > 0 && bytes <= memory_available_; }

void ConversionSlots::release_one(std::uint64_t bytes) {
    ++available_;
    memory_available_ += bytes;
    grant_waiters();
}

// Freed slots and memory go to the longest waiters, in order: a small conversion does not overtake a large one
// that has waited longer, so the large one is not starved.
void ConversionSlots::grant_waiters() {
    // With 3 units free, a first waiter wanting 5 stops the loop even if the second wants 2.
    while (!waiters_.empty() && fits(waiters_.front()->bytes)) {
        auto next = waiters_.front();
        waiters_.pop_front();
        waiting_ = waiters_.size();
        --available_;
        memory_available_ -= next->bytes;
        // The slot is already deducted and the flag set before the timer is cancelled, so the
        // resumed coroutine finds its grant and no newcomer can take it.
        next->granted = true;
        next->timer.cancel();
    }
}

asio::awaitable<SlotPermit> ConversionSlots::conversion_slot(std::uint64_t bytes) {
    bytes = bounded(bytes);
    // A newcomer queues behind existing waiters even when it would fit, which preserves arrival
    // order.
    if (waiters_.empty() && fits(bytes)) {
        --available_;
        memory_available_ -= bytes;
        co_return SlotPermit(this, bytes);
    }
    auto waiter = std::make_shared<Waiter>(executor_, bytes);
    waiter->timer.expires_after(max_wait_);
    waiters_.push_back(waiter);
    waiting_ = waiters_.size();
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The flag decides, not the error code: a grant made just as the timer expires still counts.
    if (waiter->granted) co_return SlotPermit(this, bytes);
    // Noted before the removal, which must itself precede grant_waiters so that a timed-out waiter
    // is not granted a slot.
    const bool was_first = !waiters_.empty() && waiters_.front() == waiter;
    waiters_.remove(waiter);
    waiting_ = waiters_.size();
    // The next in line may fit where this one did not.
    if (was_first) grant_waiters();
    throw retry_later(RefusalKind::busy, "server-busy", BUSY_RETRY_AFTER_SECONDS);
}

}  // namespace plyv::service

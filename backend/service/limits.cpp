// Rate limit per client key and the asynchronous conversion semaphore.
#include "backend/service/limits.hpp"

#include <array>

#include <asio/dispatch.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

constexpr std::array<std::string_view, 5> RATE_LIMITED_PREFIXES = {"/api/convert", "/api/suggest-profile",
                                                                   "/api/rules", "/api/feedback", "/api/check"};

// "::ffff:127.0.0.1" is how a dual-stack socket shows an IPv4 peer.
std::string_view plain_address(std::string_view peer) {
    constexpr std::string_view mapped = "::ffff:";
    if (peer.size() > mapped.size() && text::lower(peer.substr(0, mapped.size())) == mapped &&
        peer.find('.') != std::string_view::npos) {
        return peer.substr(mapped.size());
    }
    return peer;
}

}  // namespace

namespace detail {

bool is_trusted_proxy(std::string_view peer, const std::vector<std::string>& trusted_proxies) {
    std::string_view address = plain_address(peer);
    for (const auto& proxy : trusted_proxies) {
        if (proxy == "*" || proxy == address || proxy == peer) return true;
    }
    return false;
}

std::string client_ip(const Request& request, const std::vector<std::string>& trusted_proxies) {
    if (is_trusted_proxy(request.peer, trusted_proxies)) {
        if (auto forwarded = request.header("X-Forwarded-For")) {
            std::string first = text::trim(forwarded->substr(0, forwarded->find(',')));
            if (!first.empty()) return first;
        }
    }
    if (request.peer.empty()) return "unknown";
    return request.peer;
}

}  // namespace detail

RateLimiter::RateLimiter(std::int64_t requests, std::int64_t window_seconds, std::vector<std::string> trusted)
    : requests_(requests), window_(static_cast<double>(window_seconds)), trusted_proxies_(std::move(trusted)) {}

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
    auto& queue = table_[key];
    while (!queue.empty() && now - queue.front() > window_) queue.pop_front();
    if (static_cast<std::int64_t>(queue.size()) >= requests_) {
        throw HttpError(429, "trop de requêtes — réessayez dans une minute");
    }
    queue.push_back(now);
}

SlotPermit& SlotPermit::operator=(SlotPermit&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void SlotPermit::release() {
    if (ConversionSlots* owner = std::exchange(owner_, nullptr)) {
        asio::dispatch(owner->executor_, [owner] { owner->release_one(); });
    }
}

ConversionSlots::ConversionSlots(asio::any_io_executor executor, std::int64_t permits,
                                 std::chrono::milliseconds max_wait)
    : executor_(std::move(executor)), available_(permits), max_wait_(max_wait) {}

void ConversionSlots::release_one() {
    // A freed permit goes straight to the longest waiter.
    if (!waiters_.empty()) {
        auto next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
        next->timer.cancel();
        return;
    }
    ++available_;
}

asio::awaitable<SlotPermit> ConversionSlots::conversion_slot() {
    if (available_ > 0 && waiters_.empty()) {
        --available_;
        co_return SlotPermit(this);
    }
    auto waiter = std::make_shared<Waiter>(executor_);
    waiter->timer.expires_after(max_wait_);
    waiters_.push_back(waiter);
    std::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (waiter->granted) co_return SlotPermit(this);
    waiters_.remove(waiter);
    throw HttpError(503, "serveur occupé — réessayez dans quelques instants");
}

}  // namespace plyv::service

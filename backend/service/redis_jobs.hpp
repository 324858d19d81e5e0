// The fleet's side of the job store and the rate limit: Redis records and windows, outputs on the shared
// folder, and the sweep of that folder on one server at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/service/jobs.hpp"
#include "backend/service/limits.hpp"
#include "backend/service/shared_outputs.hpp"
#include "backend/service/shared_store.hpp"

namespace plyv::service {

// What a server answers while Redis is away: new work and lookups wait until it is back.
inline constexpr std::string_view SHARED_STORE_DOWN = "stockage partagé indisponible — réessayez dans quelques instants";
inline constexpr std::int64_t SHARED_STORE_RETRY_AFTER_SECONDS = 5;

// 503 SHARED_STORE_DOWN with its Retry-After.
HttpError shared_store_down();

class RedisJobStore : public JobStore {
public:
    RedisJobStore(SharedStore& store, const SharedOutputs& outputs, const ServiceSettings& settings);

    std::string_view kind() const override { return "redis"; }
    // Publishes the output on the shared folder, records the job in Redis for the rest of its lifetime and
    // removes the local work directory. While Redis is away the record waits in this server (see SharedStore).
    void register_job(const std::string& job_id, const std::filesystem::path& output_path) override;
    // 503 shared_store_down() when Redis is away and this server does not hold the job itself.
    std::optional<JobEntry> get_job(const std::string& job_id) const override;
    // Removes the record from Redis and marks the folder for the sweep (see SharedOutputs::sweep).
    void downloaded(const std::string& job_id) override;

private:
    SharedStore& store_;
    const SharedOutputs& outputs_;
    std::filesystem::path tmp_dir_;
    double lifetime_s_;
};

// Fixed windows that a client's first request opens: the count and the window's expiry live in one Redis key,
// so every server counts against the same budget. 503 shared_store_down() while Redis is away.
class RedisRateLimiter : public RequestLimiter {
public:
    RedisRateLimiter(SharedStore& store, std::int64_t requests, std::int64_t window_seconds,
                     std::vector<std::string> trusted_proxies);
    void check_rate_limit(const Request& request) override;

private:
    SharedStore& store_;
    std::int64_t requests_;
    std::int64_t window_seconds_;
    std::vector<std::string> trusted_proxies_;
};

// Sweeps the shared folder every interval on its own thread, on whichever server takes the Redis lock first;
// the lock outlives a sweep's longest expected run and goes with it, or by itself if the holder dies.
class SharedSweepLoop {
public:
    SharedSweepLoop(SharedStore& store, const SharedOutputs& outputs, std::chrono::milliseconds interval);
    ~SharedSweepLoop();
    SharedSweepLoop(const SharedSweepLoop&) = delete;
    SharedSweepLoop& operator=(const SharedSweepLoop&) = delete;

    // One attempt: true when this server held the lock, recorded the jobs kept on disk while Redis was away
    // and swept.
    bool sweep_once(double now);

private:
    void replay_pending_records(double now);
    SharedStore& store_;
    const SharedOutputs& outputs_;
    std::chrono::milliseconds interval_;
    std::string token_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// The interval of the shared sweep: a few times per job lifetime, between one and thirty seconds.
std::chrono::milliseconds shared_sweep_interval(std::int64_t lifetime_seconds);

}  // namespace plyv::service

/*
 * Shares finished jobs and one request budget between servers through Redis, with the output files
 * on a shared folder. A job's output is published first and recorded second. If Redis can't take
 * the record, a text copy is left beside the output; lookups fall back to it, and the sweep thread
 * later replays it into Redis. A download marks the folder, then drops the copy on disk and the
 * Redis record. The sweep runs under a Redis lock and replays waiting records before it cleans the
 * folder.
 */
#include "backend/service/redis_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "backend/support/log.hpp"

namespace plyv::service {

namespace fs = std::filesystem;

namespace {

// Job ids are 32 lower-case hexadecimal digits: anything else could name a path outside the shared folder.
bool well_formed_job_id(std::string_view id) {
    // The length is tested first, so an empty id fails there and never reaches all_of, which is
    // true for an empty range.
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

HttpError shared_store_down() {
    return retry_later(RefusalKind::busy, "shared-store-down", SHARED_STORE_RETRY_AFTER_SECONDS);
}

RedisJobStore::RedisJobStore(SharedStore& store, const SharedOutputs& outputs, const ServiceSettings& settings)
    : store_(store),
      outputs_(outputs),
      tmp_dir_(settings.tmp_dir),
      lifetime_s_(static_cast<double>(settings.cleanup_after_seconds)) {}

void RedisJobStore::register_job(const std::string& job_id, const fs::path& output_path) {
    // Taken before the publish, so the time spent publishing counts against the job's lifetime.
    const double created_at = wall_seconds();
    const fs::path published = outputs_.publish(job_id, output_path);
    std::error_code ec;
    // A size that can't be read is recorded as 0 instead of failing a job whose output is already
    // published.
    const auto size = fs::file_size(published, ec);
    const SharedJobRecord record{published, created_at, ec ? 0 : static_cast<std::uint64_t>(size)};
    if (!store_.put_job(job_id, record, lifetime_s_, created_at)) {
        // Redis is away: the record goes beside the output too, so the job outlives this server.
        try {
            outputs_.keep_pending_record(job_id, shared_job_record_text(record));
        } catch (const std::exception& e) {
            // Failing to write the copy on disk is logged and not passed on: the output is
            // published and the caller's job still counts as finished.
            log::error("plyv", "job " + job_id + " kept in memory only: " + e.what());
        }
    }
    // The local copy is no longer anybody's: only the job's own work directory goes.
    const fs::path dir = output_path.parent_path();
    // Both tests must hold before a recursive delete: the folder bears the job's id and sits
    // directly in tmp_dir_. An output written elsewhere would otherwise take its whole parent
    // folder with it. With ec, a failed comparison counts as false and a failed removal is
    // ignored.
    if (dir.filename() == job_id && fs::equivalent(dir.parent_path(), tmp_dir_, ec)) fs::remove_all(dir, ec);
}

std::optional<JobEntry> RedisJobStore::get_job(const std::string& job_id) const {
    std::optional<SharedJobRecord> record;
    try {
        record = store_.get_job(job_id);
    } catch (const redis::RedisUnavailable&) {
        // Only an unreachable Redis becomes a 503 here; other errors pass to the caller unchanged.
        throw shared_store_down();
    }
    // Finished by a server while Redis was away, and not replayed yet (that server may be gone).
    if (!record && well_formed_job_id(job_id)) {
        if (auto text = outputs_.pending_record(job_id)) {
            record = parse_shared_job_record(*text);
            // The copy on disk can outlast the job, so its age is checked here. With a lifetime of
            // 3600 s, a job created at 1000 is refused from 4600 on.
            if (record && record->created_at + lifetime_s_ <= wall_seconds()) record.reset();
        }
    }
    // A record naming a file outside the shared folder is not one this service wrote.
    if (!record || !outputs_.holds(record->output_path)) return std::nullopt;
    JobEntry entry;
    entry.output_path = record->output_path;
    entry.created_at = record->created_at;
    entry.size_bytes = record->size_bytes;
    return entry;
}

void RedisJobStore::downloaded(const std::string& job_id) {
    if (!well_formed_job_id(job_id)) return;
    // The Redis call comes last because it may fail, and by then the folder is marked and the copy
    // on disk is gone, so no later sweep can replay it into Redis.
    outputs_.mark_downloaded(job_id);
    outputs_.drop_pending_record(job_id);
    try {
        store_.forget_job(job_id);
    } catch (const redis::RedisError& e) {
        log::warning("plyv", "job " + job_id + " stays listed until it expires: " + e.what());
    }
}

RedisRateLimiter::RedisRateLimiter(SharedStore& store, std::int64_t requests, std::int64_t window_seconds,
                                   std::vector<std::string> trusted_proxies)
    : store_(store),
      requests_(requests),
      window_seconds_(std::max<std::int64_t>(1, window_seconds)),
      trusted_proxies_(std::move(trusted_proxies)) {}

void RedisRateLimiter::check_rate_limit(const Request& request) {
    if (!RateLimiter::is_limited(request.method, request.path)) return;
    redis::Counter counter;
    try {
        // Counting comes before the comparison, so refused requests count too.
        counter = store_.count_request(detail::client_ip(request, trusted_proxies_), window_seconds_);
    } catch (const redis::RedisError& e) {
        // An unreachable Redis is not logged here, other Redis errors are; both refuse the
        // request, so a missing count never lets it through.
        if (!dynamic_cast<const redis::RedisUnavailable*>(&e)) log::error("plyv", std::string("rate window: ") + e.what());
        throw shared_store_down();
    }
    // The budget itself is still allowed: with requests_ at 10, the tenth request passes and the
    // eleventh is refused.
    if (counter.count > requests_) {
        // Rounded up so that the client doesn't return before the window ends: 1500 ms left gives
        // 2 s. A remainder of 0 or less is taken as 1 ms and gives 1 s.
        auto wait = static_cast<std::int64_t>(std::ceil(static_cast<double>(std::max<std::int64_t>(counter.ttl_ms, 1)) / 1000.0));
        throw rate_limited(window_seconds_, wait);
    }
}

void SharedSweepLoop::replay_pending_records(double now) {
    std::size_t replayed = 0;
    for (const auto& [job_id, text] : outputs_.pending_records()) {
        auto record = parse_shared_job_record(text);
        try {
            if (record) store_.replay_job(job_id, *record, outputs_.lifetime_s(), now);
        } catch (const redis::RedisError&) {
            // Stops at the first Redis error: this record and those after it stay on disk.
            return;  // the next sweep tries again
        }
        // Dropped only once the replay has returned. Text that doesn't parse is dropped as well,
        // or it would come back at each sweep.
        outputs_.drop_pending_record(job_id);
        ++replayed;
    }
    if (replayed > 0) log::info("plyv", "shared store: " + std::to_string(replayed) + " job(s) kept on disk recorded");
}

std::chrono::milliseconds shared_sweep_interval(std::int64_t lifetime_seconds) {
    // A lifetime in seconds times 250 is a quarter of it in milliseconds: 60 s gives 15 s, 3600 s
    // gives 900 s and is cut to 30 s, and 0 is raised to 1 s.
    auto quarter = std::chrono::milliseconds(std::max<std::int64_t>(0, lifetime_seconds) * 250);
    return std::clamp(quarter, std::chrono::milliseconds(1000), std::chrono::milliseconds(30000));
}

SharedSweepLoop::SharedSweepLoop(SharedStore& store, const SharedOutputs& outputs, std::chrono::milliseconds interval)
    : store_(store), outputs_(outputs), interval_(interval), token_(new_job_id()) {
    // Started in the constructor body, when the mutex, the flag and the token the thread uses are
    // already initialised.
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        // Waits before it sweeps, so the first sweep comes one interval after the start. The
        // predicate ignores spurious wake-ups and sees a stop requested before the wait began.
        while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
            // Released during the sweep so that the destructor can set stopping_ without waiting
            // for it.
            lock.unlock();
            try {
                sweep_once(wall_seconds());
            } catch (const std::exception& e) {
                // An exception leaving the thread function would end the whole process, so the
                // failure is logged and the loop goes on.
                log::error("plyv", std::string("shared sweep failed: ") + e.what());
            }
            lock.lock();
        }
    });
}

SharedSweepLoop::~SharedSweepLoop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex: otherwise the notification could fall between the thread's check of
        // the flag and its wait, and the join would last up to a full interval. A sweep already
        // running is finished first.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool SharedSweepLoop::sweep_once(double now) {
    if (!store_.available()) return false;
    // Held for several intervals: a sweep of a large folder on a slow disk must not overlap the next one.
    try {
        // With a 30 s interval the lock lasts at most 120 s. The token names this loop as the
        // holder and is given again to unlock.
        if (!store_.try_lock("sweep", token_, interval_ * 4)) return false;
    } catch (const redis::RedisUnavailable&) {
        return false;  // no lock to be had: the files wait for the next sweep
    }
    try {
        replay_pending_records(now);
        outputs_.sweep(now);
    } catch (...) {
        // Released on failure too, so that other servers needn't wait for the lock to run out.
        store_.unlock("sweep", token_);
        throw;
    }
    store_.unlock("sweep", token_);
    return true;
}

}  // namespace plyv::service

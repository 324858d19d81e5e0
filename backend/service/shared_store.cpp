/*
 * Shares job records, request counters and locks through Redis and bridges the times when it is
 * away. Commands pass through one wrapper that updates the availability flag by how they end. A
 * job record Redis does not take waits in a map in memory, where lookups find it first, until the
 * probe thread sees Redis answer and writes it. The map and the probe's stop flag have separate
 * mutexes, and neither is held during a Redis call.
 */
#include "backend/service/shared_store.hpp"

#include <cmath>

#include "backend/support/json.hpp"
#include "backend/support/log.hpp"

namespace plyv::service {

namespace {

// A job waiting for Redis is kept at most this many in one server: past it the oldest is given up.
constexpr std::size_t MAX_PENDING_JOBS = 10000;

// The field names are shared with record_from(); a change here must be made there too, and records
// already stored under the old names would read as absent.
std::string record_text_of(const SharedJobRecord& record) {
    json::Value doc = json::Value::object();
    doc["output"] = record.output_path.string();
    doc["created_at"] = record.created_at;
    doc["size"] = record.size_bytes;
    return json::write_compact(doc);
}

std::optional<SharedJobRecord> record_from(const std::string& text) {
    try {
        json::Value doc = json::parse(text);
        SharedJobRecord record;
        record.output_path = doc.at("output").get<std::string>();
        record.created_at = doc.at("created_at").get<double>();
        record.size_bytes = doc.at("size").get<std::uint64_t>();
        return record;
    } catch (const std::exception&) {
        return std::nullopt;  // not ours, or damaged: as if absent
    }
}

}  // namespace

std::string shared_job_record_text(const SharedJobRecord& record) { return record_text_of(record); }
std::optional<SharedJobRecord> parse_shared_job_record(const std::string& text) { return record_from(text); }

SharedStore::SharedStore(redis::Endpoint endpoint, std::string key_prefix, redis::Options options)
    : client_(std::move(endpoint), options), prefix_(std::move(key_prefix)) {
    // One ping up front, so the flag means something before the first command or probe.
    available_ = client_.ping();
}

SharedStore::~SharedStore() {
    {
        std::lock_guard lock(probe_mutex_);
        // Set under the mutex so the probe cannot miss it between testing the flag and going to
        // sleep. The join must come before the members go, since the thread uses client_ and
        // pending_.
        stopping_ = true;
    }
    probe_wake_.notify_all();
    if (probe_.joinable()) probe_.join();
}

// Every command tells whether Redis answered: a failure marks it away at once, without waiting for the probe.
template <typename F>
auto SharedStore::tracked(F&& call) -> decltype(call()) {
    // The result is held in a variable while the flag is set, so the callable must return a value.
    // Only RedisUnavailable clears the flag; other exceptions pass through and leave it unchanged.
    try {
        auto result = call();
        available_ = true;
        return result;
    } catch (const redis::RedisUnavailable& err) {
        // exchange() returns the previous state, so a run of failing commands logs the loss once.
        if (available_.exchange(false)) log::warning("plyv", std::string("shared store lost: ") + err.what());
        throw;
    }
}

void SharedStore::start_probe(std::chrono::milliseconds interval) {
    // To be called once at most: assigning over a thread that is still joinable ends the process.
    probe_ = std::thread([this, interval] { probe_loop(interval); });
}

void SharedStore::probe_loop(std::chrono::milliseconds interval) {
    std::unique_lock lock(probe_mutex_);
    // Returns false when the interval runs out, which starts a round, and true on stopping, which
    // ends the loop. The first ping therefore comes one interval after the start.
    while (!probe_wake_.wait_for(lock, interval, [this] { return stopping_; })) {
        // Released during the network calls so the destructor can set its flag without waiting for
        // Redis.
        lock.unlock();
        bool was = available_.load();
        bool now = client_.ping();
        if (now && !was) log::info("plyv", "shared store back at " + address());
        if (!now && was) log::warning("plyv", "shared store at " + address() + " does not answer");
        // Up only once what waited is written: a server must not take new work while Redis lacks old jobs.
        available_ = now && flush_pending();
        lock.lock();
    }
}

void SharedStore::write_job(const std::string& job_id, const SharedJobRecord& record, double remaining_s) {
    // Rounded up so that a sliver of lifetime never becomes zero, an expiry Redis rejects: 0.0004
    // s gives 1 ms, where truncation would give 0. Callers pass only positive times.
    auto ttl = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(remaining_s * 1000)));
    tracked([&] { return client_.set(prefix_ + "job:" + job_id, record_text_of(record), ttl); });
}

// Unlike put_job(), this queues nothing on failure: the error reaches the caller, whose copy on
// disk remains the one to retry from.
void SharedStore::replay_job(const std::string& job_id, const SharedJobRecord& record, double lifetime_s, double now) {
    const double expires_at = record.created_at + lifetime_s;
    if (expires_at > now) write_job(job_id, record, expires_at - now);
}

bool SharedStore::put_job(const std::string& job_id, const SharedJobRecord& record, double lifetime_s, double now) {
    double expires_at = record.created_at + lifetime_s;
    // An expired job counts as settled, as there is nothing left to store. With created_at 1000
    // and a lifetime of 300, a call at 1100 stores it for 200 s and one at 1300 stores nothing.
    if (expires_at <= now) return true;
    try {
        write_job(job_id, record, expires_at - now);
        return true;
    } catch (const redis::RedisError& err) {
        log::warning("plyv", "job " + job_id + " waits for the shared store: " + err.what());
    }
    std::lock_guard lock(pending_mutex_);
    // Makes room by dropping the entry that expires soonest, which is not necessarily the one
    // queued first. The scan is linear but runs only when the map is full.
    if (pending_.size() >= MAX_PENDING_JOBS) {
        auto oldest = pending_.begin();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->second.expires_at < oldest->second.expires_at) oldest = it;
        }
        pending_.erase(oldest);
    }
    pending_[job_id] = Pending{record, expires_at};
    return false;
}

bool SharedStore::flush_pending() {
    std::map<std::string, Pending> waiting;
    {
        std::lock_guard lock(pending_mutex_);
        // Works from a copy so that put_job() and get_job() are not held up while records travel
        // to Redis.
        waiting = pending_;
    }
    if (waiting.empty()) return true;
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& [job_id, pending] : waiting) {
        try {
            if (pending.expires_at > now) write_job(job_id, pending.record, pending.expires_at - now);
        } catch (const redis::RedisError&) {
            // Stops at the first failure. If the second of three writes fails, the first is
            // already out of the map and the other two wait for the next round. Jobs that expired
            // while waiting are dropped unwritten.
            return false;
        }
        std::lock_guard lock(pending_mutex_);
        pending_.erase(job_id);
    }
    log::info("plyv", "shared store: " + std::to_string(waiting.size()) + " waiting job(s) recorded");
    return true;
}

void SharedStore::forget_job(const std::string& job_id) {
    {
        std::lock_guard lock(pending_mutex_);
        // The local copy goes first, so it is gone even when the delete in Redis throws.
        pending_.erase(job_id);
    }
    tracked([&] { return client_.del({prefix_ + "job:" + job_id}); });
}

std::size_t SharedStore::pending_jobs() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.size();
}

std::optional<SharedJobRecord> SharedStore::get_job(const std::string& job_id) {
    {
        std::lock_guard lock(pending_mutex_);
        // The waiting copy is looked up first, so this server can answer for its own jobs during
        // an outage. An expired one is passed over and Redis is asked instead.
        if (auto it = pending_.find(job_id); it != pending_.end()) {
            double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
            if (it->second.expires_at > now) return it->second.record;
        }
    }
    auto text = tracked([&] { return client_.get(prefix_ + "job:" + job_id); });
    if (!text) return std::nullopt;
    // A damaged record reads the same as a missing one.
    return record_from(*text);
}

redis::Counter SharedStore::count_request(const std::string& client_key, std::int64_t window_seconds) {
    return tracked([&] { return client_.incr_with_expiry(prefix_ + "rate:" + client_key, std::chrono::seconds(window_seconds)); });
}

bool SharedStore::try_lock(const std::string& name, const std::string& token, std::chrono::milliseconds ttl) {
    // With the default prefix, a lock named "sweep" has the key "plyv:lock:sweep". unlock() builds
    // the same key, so both calls need the same name.
    return tracked([&] { return client_.try_lock(prefix_ + "lock:" + name, token, ttl); });
}

void SharedStore::unlock(const std::string& name, const std::string& token) {
    tracked([&] { return client_.unlock(prefix_ + "lock:" + name, token); });
}

}  // namespace plyv::service

// State that every server of a fleet sees through Redis: finished jobs (a key per job, gone when the job
// expires), the per-client rate windows and the sweep lock; and whether Redis answers right now.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/support/redis.hpp"

namespace plyv::service {

// A finished job as every server reads it: where its output lies (on the folder all servers mount) and when
// it was made.
struct SharedJobRecord {
    std::filesystem::path output_path;
    double created_at = 0;  // wall-clock seconds
    std::uint64_t size_bytes = 0;
};

// A record as the store keeps it (JSON text), and back; nothing for a text that is not one.
std::string shared_job_record_text(const SharedJobRecord& record);
std::optional<SharedJobRecord> parse_shared_job_record(const std::string& text);

class SharedStore {
public:
    // Keys are "<prefix>job:<id>", "<prefix>rate:<client>" and "<prefix>lock:<name>".
    explicit SharedStore(redis::Endpoint endpoint, std::string key_prefix = "plyv:", redis::Options options = {});
    ~SharedStore();
    SharedStore(const SharedStore&) = delete;
    SharedStore& operator=(const SharedStore&) = delete;

    // Pings every interval on its own thread: keeps available() current and, once Redis is back, records
    // the jobs that finished while it was away.
    void start_probe(std::chrono::milliseconds interval = std::chrono::milliseconds(500));

    // Redis answered the last probe or command. A server refuses new conversions while this is false.
    bool available() const { return available_.load(); }
    // host:port/db, for logs and the health answer.
    std::string address() const { return client_.endpoint().display(); }

    // Kept for the job's remaining lifetime (lifetime_s from created_at). When Redis is away the record
    // waits in this server, which serves it meanwhile, and goes to Redis as soon as it answers again.
    // Returns whether Redis has it now (false: it waits here).
    bool put_job(const std::string& job_id, const SharedJobRecord& record, double lifetime_s, double now);
    // A record kept on disk while Redis was away, written now: nothing when it has expired, RedisError when
    // Redis does not take it.
    void replay_job(const std::string& job_id, const SharedJobRecord& record, double lifetime_s, double now);
    // Nothing when no server knows the job or it expired. RedisUnavailable when Redis is away and this
    // server does not hold the job itself.
    std::optional<SharedJobRecord> get_job(const std::string& job_id);
    std::size_t pending_jobs() const;
    // The job is no longer offered, by any server.
    void forget_job(const std::string& job_id);

    // One more request of a client in its current window (which its first request starts).
    redis::Counter count_request(const std::string& client_key, std::int64_t window_seconds);

    // A lock every server competes for, released by its holder or at the end of ttl.
    bool try_lock(const std::string& name, const std::string& token, std::chrono::milliseconds ttl);
    void unlock(const std::string& name, const std::string& token);

    // Sends what waits; true when nothing is left waiting.
    bool flush_pending();

private:
    struct Pending {
        SharedJobRecord record;
        double expires_at = 0;
    };
    template <typename F>
    auto tracked(F&& call) -> decltype(call());
    void write_job(const std::string& job_id, const SharedJobRecord& record, double remaining_s);
    void probe_loop(std::chrono::milliseconds interval);

    redis::Client client_;
    std::string prefix_;
    std::atomic<bool> available_{false};

    mutable std::mutex pending_mutex_;
    std::map<std::string, Pending> pending_;

    std::mutex probe_mutex_;
    std::condition_variable probe_wake_;
    bool stopping_ = false;
    std::thread probe_;
};

}  // namespace plyv::service

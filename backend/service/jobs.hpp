// Finished conversions kept for download, per-request work directories, their sweep and failure retention.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "backend/service/settings.hpp"
#include "backend/support/json.hpp"
#include "backend/support/refusal.hpp"

namespace plyv::service {

struct JobEntry {
    std::filesystem::path output_path;
    double created_at = 0;  // wall-clock seconds
    std::uint64_t size_bytes = 0;  // the output's size when registered
};

// The record beside a job's output that lets a restarted service offer the download again.
inline constexpr std::string_view JOB_RECORD_NAME = "job.json";

// What a failed request leaves behind for inspection (all members by name).
struct FailedWork {
    std::string job_id;
    std::filesystem::path workdir;
    std::string endpoint;           // e.g. "/api/convert"
    std::string filename;           // the sanitised upload name
    std::string reference_profile;  // resolved profile id, or empty
    std::string detail;             // the full failure text
    std::string error_type;         // e.g. "ProfileLoadError"
    json::Value request_meta = json::Value::object();
};

// 32 lowercase hexadecimal digits of a random version-4 UUID.
std::string new_job_id();

// Wall-clock seconds now, as a real number.
double wall_seconds();

// The memory a conversion of the archive may be expected to need at its peak, from the members' decompressed
// sizes as its directory declares them (model parts are read, measured and rewritten; the rest is copied or
// read as text). Nothing beyond the base when the file is no archive: the conversion refuses it at once.
std::uint64_t estimated_conversion_memory(const std::string& source_path);

// Where finished jobs are kept for download. JobRegistry is the embedded one (this process, a record beside
// each output); RedisJobStore (redis_jobs.hpp) is shared by every server of a fleet.
class JobStore {
public:
    virtual ~JobStore() = default;
    // "embedded" or "redis", for the health answer.
    virtual std::string_view kind() const = 0;
    // The output at output_path, written in the job's work directory, becomes the job's download.
    virtual void register_job(const std::string& job_id, const std::filesystem::path& output_path) = 0;
    // Nothing when the job is unknown or expired. May refuse with HttpError when it cannot tell now.
    virtual std::optional<JobEntry> get_job(const std::string& job_id) const = 0;
    // The operator removes outputs once downloaded (DELETE_AFTER_DOWNLOAD): the job is no longer offered,
    // and its output goes once the download under way has had time to open it.
    virtual void downloaded(const std::string& job_id) = 0;
};

// How long a downloaded output stays for the transfer that opened it (an open file outlives its removal).
inline constexpr double DOWNLOADED_OUTPUT_GRACE_SECONDS = 30;

class JobRegistry : public JobStore {
public:
    explicit JobRegistry(const ServiceSettings& settings);

    std::string_view kind() const override { return "embedded"; }
    // Keeps only the output in the job's work directory (the upload and any leftovers go) and writes the
    // job record beside it. A record that cannot be written is logged: the job then lives in memory only.
    void register_job(const std::string& job_id, const std::filesystem::path& output_path) override;
    std::optional<JobEntry> get_job(const std::string& job_id) const override;
    // Forgets the job's record at once (a restart does not offer it again); the next cleanup pass past the
    // grace removes the output.
    void downloaded(const std::string& job_id) override;

    // At start, before any request: jobs whose record and output survived and that have not expired are
    // registered again; every other work directory belongs to a run that was killed and is removed.
    // Returns the number of jobs taken back.
    std::size_t recover(double now);

    // Bytes the registered outputs occupy.
    std::uint64_t stored_bytes() const;
    // Jobs registered and not yet expired.
    std::size_t job_count() const;

    // TMP_DIR/<job id>, parents created; an existing directory of that name is an error.
    std::filesystem::path create_workdir(const std::string& job_id) const;

    // One sweep: expired jobs with their directories, orphaned work directories, old retained failures.
    void cleanup_pass(double now);
    // Expired jobs only (their work directories are removed while the registry is locked).
    void expire_jobs(double now);
    // Unregistered work directories older than the job lifetime.
    void cleanup_tmp_dir(double now);
    // Retained failures older than their lifetime.
    void cleanup_failed_dir(double now);

    // Moves the work directory to FAILED_TMP_DIR/<seconds>-<job id> with error.json when retention is on,
    // else deletes it. Never throws: a failed retention falls back to deleting.
    void retain_failed_workdir(const FailedWork& failure) const;

private:
    std::filesystem::path tmp_dir_;
    std::filesystem::path failed_tmp_dir_;
    std::int64_t cleanup_after_seconds_;
    std::int64_t failed_cleanup_after_seconds_;
    bool retain_failed_files_;

    mutable std::mutex jobs_lock_;
    std::map<std::string, JobEntry> jobs_;
    std::set<std::string> downloaded_;  // no longer offered, output removed by expire_jobs
    std::uint64_t stored_bytes_ = 0;
};

// The written form of error.json: keys sorted at every level, two-blank indentation, non-ASCII as \uXXXX,
// no line end after the closing brace.
std::string error_json_text(const FailedWork& failure, std::int64_t retained_at);

// Runs cleanup_pass every interval on its own thread until destroyed. A failing sweep is logged
// and the next one runs as usual.
class CleanupLoop {
public:
    explicit CleanupLoop(JobRegistry& registry, std::chrono::milliseconds interval = std::chrono::seconds(30));
    ~CleanupLoop();
    CleanupLoop(const CleanupLoop&) = delete;
    CleanupLoop& operator=(const CleanupLoop&) = delete;

private:
    void cleanup_loop();

    JobRegistry& registry_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

namespace detail {

// What a client is told of a failure: a refusal as it is (its text is written for readers); any other failure's
// text is not, so the server error `fallback_code` of the message catalogue stands in for it.
Refusal public_refusal(const std::exception& err, const std::string& fallback_code = "conversion-failed");

}  // namespace detail

}  // namespace plyv::service

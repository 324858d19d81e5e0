// Converted files on a folder every server mounts (PLYV_SHARED_OUTPUTS): any server can hand out any job's
// download. Files appear whole or not at all, and the sweep leaves a file alone while it may still be served.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plyv::service {

class SharedOutputs {
public:
    // grace_s: how long past its job's expiry a file stays, so a download that found the job just before it
    // expired still opens the file (once open, removing it no longer matters to the reader).
    SharedOutputs(std::filesystem::path root, double lifetime_s, double grace_s);

    const std::filesystem::path& root() const { return root_; }

    // root/<job id>/<file name>: copied under a temporary name in that folder, flushed, then renamed into
    // place. Returns the published path. Throws std::filesystem::filesystem_error.
    std::filesystem::path publish(const std::string& job_id, const std::filesystem::path& output) const;

    // Removes job folders whose output is older than lifetime + grace and temporaries a writer left (older
    // than the lifetime). Returns the number of folders removed. Safe to run from several servers at
    // once, though the fleet runs it on one at a time.
    std::size_t sweep(double now) const;

    // Whether a path lies in a job folder of this root (and so may be served from it).
    bool holds(const std::filesystem::path& path) const;

    double lifetime_s() const { return lifetime_s_; }

    // Bytes the folder holds, every server's files together, plus what this server published since the last
    // walk; a walk is reused for ten times its own duration, a second at most.
    std::uint64_t stored_bytes() const;

    // A job whose record could not reach the shared store yet: the record text kept beside its output, so any
    // server (this one restarted, or another) can record it once the store answers.
    void keep_pending_record(const std::string& job_id, const std::string& record_text) const;
    // The record kept for one job, if any.
    std::optional<std::string> pending_record(const std::string& job_id) const;
    // Every kept record: (job id, record text).
    std::vector<std::pair<std::string, std::string>> pending_records() const;
    void drop_pending_record(const std::string& job_id) const;
    // The job's output was downloaded and is no longer offered: the sweep removes the folder once
    // DOWNLOADED_OUTPUT_GRACE_SECONDS have passed from now.
    void mark_downloaded(const std::string& job_id) const;

private:
    std::filesystem::path root_;
    double lifetime_s_;
    double grace_s_;
    mutable std::mutex usage_mutex_;
    mutable std::optional<std::chrono::steady_clock::time_point> walked_at_;
    mutable std::chrono::steady_clock::duration reuse_for_{};
    mutable std::uint64_t walked_bytes_ = 0;
    mutable std::atomic<std::uint64_t> published_since_walk_{0};
};

// The file beside a job's shared output holding its record while the shared store is away.
inline constexpr std::string_view PENDING_RECORD_NAME = ".pending-record.json";
// The file whose age tells the sweep how long ago a job's output was downloaded (DELETE_AFTER_DOWNLOAD).
inline constexpr std::string_view DOWNLOADED_MARK_NAME = ".downloaded";

}  // namespace plyv::service

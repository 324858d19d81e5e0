// Converted files on a folder every server mounts (PLYV_SHARED_OUTPUTS): any server can hand out any job's
// download. Files appear whole or not at all, and the sweep leaves a file alone while it may still be served.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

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

private:
    std::filesystem::path root_;
    double lifetime_s_;
    double grace_s_;
};

}  // namespace plyv::service

/*
 * Keeps converted files in one folder per job under a shared root, together with small side files
 * for records that still wait and for finished downloads. Files and records are written under a
 * temporary name, flushed and then renamed, so readers meet whole files and the sweep can tell
 * unfinished work by its prefix. The sweep judges folders purely by file ages, so several
 * processes need no common memory to agree on what has expired. The usage figure joins the last
 * walk of the tree with an atomic tally that publishing raises.
 */
#include "backend/service/shared_outputs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "backend/support/log.hpp"
#include "backend/service/jobs.hpp"

namespace plyv::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TEMP_PREFIX = ".incoming-";

// Copies through a descriptor so the bytes can be flushed to the shared disk before the rename makes them
// visible: another server may open the file right after.
void copy_flushed(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw fs::filesystem_error("cannot read output", from, std::error_code(errno, std::generic_category()));
    // O_EXCL makes the open fail if the name already exists, so two writers can never fill the
    // same temporary file.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        // Saved before close(), which may overwrite errno.
        int e = errno;
        ::close(in);
        throw fs::filesystem_error("cannot write shared output", to, std::error_code(e, std::generic_category()));
    }
    std::array<char, 1 << 16> buffer;
    int failure = 0;
    while (true) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno;
            break;
        }
        if (n == 0) break;
        // write() may take fewer bytes than it was given, so the inner loop goes on from where it
        // stopped: of 65536 bytes with 40000 taken, the next call offers the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                failure = errno;
                break;
            }
            done += w;
        }
        if (failure) break;
    }
    if (!failure && ::fsync(out) != 0) failure = errno;
    ::close(in);
    // close() can be the first call to report a failed write on a network file system, so its
    // result counts too. An earlier failure is kept, since that is the cause worth reporting.
    if (::close(out) != 0 && !failure) failure = errno;
    if (failure) {
        std::error_code ignored;
        // A partial copy is removed at once rather than left for the sweep, which would hold the
        // whole folder back while the temporary is young.
        fs::remove(to, ignored);
        throw fs::filesystem_error("cannot write shared output", to, std::error_code(failure, std::generic_category()));
    }
}

// Seconds since the last write, with now given as seconds since the Unix epoch. The file clock may
// count from another epoch, hence the conversion before subtracting. Nothing is returned when the
// time cannot be read, for instance because another server has just removed the file; a
// modification time ahead of now gives a negative age, which counts as young.
std::optional<double> age_seconds(const fs::path& path, double now) {
    std::error_code ec;
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(mtime);
    return now - std::chrono::duration<double>(sys.time_since_epoch()).count();
}

}  // namespace

SharedOutputs::SharedOutputs(fs::path root, double lifetime_s, double grace_s)
    : root_(std::move(root)), lifetime_s_(lifetime_s), grace_s_(grace_s) {}

fs::path SharedOutputs::publish(const std::string& job_id, const fs::path& output) const {
    const fs::path dir = root_ / job_id;
    fs::create_directories(dir);
    // A fresh id in each temporary name keeps parallel writers for the same job apart. The
    // temporary lies in the job's own folder, so the rename stays within one directory and need
    // not copy.
    const fs::path temp = dir / (std::string(TEMP_PREFIX) + new_job_id());
    const fs::path target = dir / output.filename();
    copy_flushed(output, temp);
    std::error_code ec;
    // If the size cannot be read, the tally stays as it is and publishing goes on. The tally is
    // atomic because this runs without usage_mutex_, possibly while stored_bytes() is walking.
    if (auto size = fs::file_size(temp, ec); !ec) published_since_walk_ += size;
    // The rename replaces an existing file of the same name in one step, so a reader opens either
    // the old output or the new one.
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw fs::filesystem_error("cannot publish shared output", temp, target, ec);
    }
    return target;
}

// Decides for each job folder from three ages: that of its youngest ordinary file, that of the
// download mark, and its own. With a lifetime of 300 s and a grace of 60 s, an output aged 350 s
// stays and one aged 361 s goes with its folder. Entries that cannot be read are passed over, so a
// folder vanishing under the loop does no harm.
std::size_t SharedOutputs::sweep(double now) const {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        const fs::path dir = it->path();
        // Taken before temporaries go: removing one makes the folder look new.
        const std::optional<double> folder_age = age_seconds(dir, now);
        // A job folder's age is its output's; young temporaries mean a writer is at work in it.
        std::optional<double> output_age;
        std::optional<double> downloaded_age;
        bool writer_at_work = false;
        for (fs::directory_iterator f(dir, entry_ec), fend; !entry_ec && f != fend; f.increment(entry_ec)) {
            auto age = age_seconds(f->path(), now);
            if (!age) continue;
            if (f->path().filename() == DOWNLOADED_MARK_NAME) {
                downloaded_age = age;
            } else if (f->path().filename().string().rfind(TEMP_PREFIX, 0) == 0) {
                // A temporary older than the lifetime belongs to a writer that gave up or died. A
                // younger one protects the whole folder for this round, even if its output has
                // expired or was downloaded.
                if (*age > lifetime_s_) {
                    std::error_code ignored;
                    fs::remove(f->path(), ignored);
                } else {
                    writer_at_work = true;
                }
            } else if (!output_age || *age < *output_age) {
                // The youngest file counts, so a folder with files aged 500 s and 20 s is treated
                // as 20 s old. A pending record takes part here like an output.
                output_age = age;
            }
        }
        // A listing that broke off may have missed a young file or a writer, so the folder is left
        // for a later sweep.
        if (entry_ec || writer_at_work) continue;
        // Without an output, the folder is what a failed writer left: its own age decides.
        std::optional<double> age = output_age ? output_age : folder_age;
        const bool downloaded_long_enough = downloaded_age && *downloaded_age > DOWNLOADED_OUTPUT_GRACE_SECONDS;
        // A download mark past its grace is enough by itself to remove the folder. Otherwise the
        // age must be known and beyond lifetime plus grace; an unknown age keeps the folder.
        if (!downloaded_long_enough && (!age || *age <= lifetime_s_ + grace_s_)) continue;
        std::error_code remove_ec;
        fs::remove_all(dir, remove_ec);
        if (!remove_ec) {
            ++removed;
            log::info("plyv", "cleanup: removed shared output " + dir.filename().string());
        }
    }
    return removed;
}

std::uint64_t SharedOutputs::stored_bytes() const {
    // Held through the whole walk, so callers arriving meanwhile wait and then reuse its result
    // instead of each starting another.
    std::lock_guard lock(usage_mutex_);
    const auto now = std::chrono::steady_clock::now();
    // A walk is reused for ten times what it took (at most a second): a small folder is walked per request,
    // a large one costs a tenth of a thread at most. Other servers' files are that much late.
    if (walked_at_ && now - *walked_at_ < reuse_for_) return walked_bytes_ + published_since_walk_.load();
    // Reset before the walk: a file published during it is counted twice at worst, never missed.
    published_since_walk_ = 0;
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const auto size = it->file_size(entry_ec);
            // A file removed between listing and measuring is simply not counted.
            if (!entry_ec) total += size;
        }
    }
    walked_at_ = std::chrono::steady_clock::now();
    // A walk of 20 ms is reused for 200 ms; from 100 ms upwards the limit of one second applies.
    reuse_for_ = std::min<std::chrono::steady_clock::duration>((*walked_at_ - now) * 10, std::chrono::seconds(1));
    walked_bytes_ = total;
    return total + published_since_walk_.load();
}

// Writes the record in the same way as an output: temporary, flush, rename. It creates the folder
// if needed, and a later record for the same job replaces the earlier one. Any failure is thrown,
// so a normal return means the record stands under its final name.
void SharedOutputs::keep_pending_record(const std::string& job_id, const std::string& record_text) const {
    const fs::path dir = root_ / job_id;
    fs::create_directories(dir);
    const fs::path temp = dir / (std::string(TEMP_PREFIX) + new_job_id());
    {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw fs::filesystem_error("cannot keep job record", temp, std::error_code(errno, std::generic_category()));
        std::size_t done = 0;
        int failure = 0;
        while (done < record_text.size()) {
            ssize_t w = ::write(fd, record_text.data() + done, record_text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                failure = errno;
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        // On the disk before the client hears of the job: a server killed next must not take it along.
        if (!failure && ::fsync(fd) != 0) failure = errno;
        if (::close(fd) != 0 && !failure) failure = errno;
        if (failure) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw fs::filesystem_error("cannot keep job record", temp, std::error_code(failure, std::generic_category()));
        }
    }
    // This overload throws on failure; the temporary then stays behind until the sweep finds it
    // older than the lifetime.
    fs::rename(temp, dir / PENDING_RECORD_NAME);
}

// Returns the text as read, without checking that it is a valid record. A missing file, the usual
// case, gives nothing.
std::optional<std::string> SharedOutputs::pending_record(const std::string& job_id) const {
    const fs::path path = root_ / job_id / PENDING_RECORD_NAME;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<std::pair<std::string, std::string>> SharedOutputs::pending_records() const {
    std::vector<std::pair<std::string, std::string>> records;
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string job_id = it->path().filename().string();
        // Entries without a record, stray files in the root included, fail to open and are
        // skipped. So is a record dropped since the listing began.
        if (auto text = pending_record(job_id)) records.emplace_back(job_id, std::move(*text));
    }
    return records;
}

void SharedOutputs::mark_downloaded(const std::string& job_id) const {
    const fs::path mark = root_ / job_id / DOWNLOADED_MARK_NAME;
    // Only the file's modification time matters, so it stays empty. Without O_TRUNC, marking again
    // leaves an existing mark's time alone and the grace runs from the first download. A failure
    // is ignored, and the folder then goes by its normal expiry.
    int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

void SharedOutputs::drop_pending_record(const std::string& job_id) const {
    std::error_code ignored;
    // Removing a record that is not there is no error, so this may be called for any job.
    fs::remove(root_ / job_id / PENDING_RECORD_NAME, ignored);
}

// Works on the path text alone, without touching the disk. Exactly two parts must remain below the
// root: under /srv/out, /srv/out/ab/x.3mf passes, /srv/out/ab has one part and fails, and
// /srv/other/x becomes ../other/x and fails.
bool SharedOutputs::holds(const fs::path& path) const {
    fs::path relative = path.lexically_normal().lexically_relative(root_.lexically_normal());
    auto first = relative.begin();
    return !relative.empty() && first != relative.end() && *first != ".." && std::distance(relative.begin(), relative.end()) == 2;
}

}  // namespace plyv::service

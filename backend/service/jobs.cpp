// Job registry, work directories, the background sweep and the retention of failed uploads.
#include "backend/service/jobs.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "backend/project/archive_contents.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/log.hpp"
#include "backend/support/os_random.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/zip.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// Tracks finished conversions from registration to download or expiry, and clears their
// directories from disk. create_workdir makes a directory under tmp_dir_, register_job strips it
// to the output plus a small record, and recover rebuilds the registry from those records after a
// restart. CleanupLoop calls cleanup_pass from its own thread, which expires jobs first and then
// sweeps orphaned and failed directories by age. Failed work goes to retain_failed_workdir
// instead, which moves or deletes it. The job map, the downloaded set and the byte total share
// jobs_lock_; slow disk work is mostly done outside it.
void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Age by modification time, or nothing when the entry vanished meanwhile.
std::optional<double> age_seconds(const fs::path& path, double now) {
    std::error_code ec;
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared with wall_seconds values.
    auto sys = std::chrono::file_clock::to_sys(mtime);
    double seconds = std::chrono::duration<double>(sys.time_since_epoch()).count();
    return now - seconds;
}

// Directories directly inside dir; a missing or unreadable dir is an error for the sweep's log.
std::vector<fs::path> subdirectories(const fs::path& dir) {
    // The paths are collected before anything is returned, so callers can delete directories while
    // looping over the result.
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // An entry whose type cannot be read is skipped; a failure of the iteration itself still
        // throws.
        std::error_code ec;
        if (entry.is_directory(ec)) out.push_back(entry.path());
    }
    return out;
}

// Python's json.dumps(indent=2, sort_keys=True, ensure_ascii=True).
void write_sorted(const json::Value& value, int depth, std::string& out) {
    // Members sit one level deeper than their closing bracket: at depth 1 they are indented by
    // four spaces and the bracket by two.
    const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        std::vector<std::string> keys;
        for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        out += "{\n";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            out += pad + json::quote(keys[i], true) + ": ";
            write_sorted(value.at(keys[i]), depth + 1, out);
            out += i + 1 < keys.size() ? ",\n" : "\n";
        }
        out += close_pad + "}";
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            out += pad;
            write_sorted(value[i], depth + 1, out);
            out += i + 1 < value.size() ? ",\n" : "\n";
        }
        out += close_pad + "]";
    } else if (value.is_string()) {
        out += json::quote(value.get_ref<const std::string&>(), true);
    } else if (value.is_number_float()) {
        out += json::shortest_real(value.get<double>());
    } else {
        out += value.dump();  // integers, booleans, null
    }
}

// shutil.move: a rename, or a copy and delete across file systems.
void move_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    // Crossing file systems is the one failure with a fallback; others throw with the source still
    // in place.
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move work directory", from, to, ec);
    fs::copy(from, to, fs::copy_options::recursive);
    // Reached after the whole copy succeeded, because a failing copy throws first and leaves the
    // source.
    fs::remove_all(from);
}

bool is_job_id(std::string_view name) {
    // 32 characters are the 16 bytes of new_job_id at two hex digits each. Upper-case digits are
    // rejected.
    if (name.size() != 32) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    // On failure file_size returns the largest value of its type, which would wreck the byte
    // total, so the error code decides.
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Everything in dir but the output and the record.
void keep_only_output(const fs::path& dir, const fs::path& output) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename();
        // Names are compared without their directory, so output has to lie directly in dir for it
        // to be spared.
        if (name == output.filename() || name == JOB_RECORD_NAME) continue;
        remove_tree_quietly(it->path());
    }
}

// Written beside and renamed over, so a kill mid-write leaves either no record or a whole one.
void write_job_record(const fs::path& dir, const JobEntry& entry) {
    json::Value record = json::Value::object();
    record["output"] = entry.output_path.filename().string();
    record["created_at"] = entry.created_at;
    const fs::path temp = dir / (std::string(JOB_RECORD_NAME) + ".tmp");
    {
        // The inner scope closes the stream before the rename puts the file under its final name.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.exceptions(std::ios::failbit | std::ios::badbit);
        out << json::write_compact(record);
    }
    fs::rename(temp, dir / JOB_RECORD_NAME);
}

std::optional<JobEntry> read_job_record(const fs::path& dir) {
    try {
        std::ifstream in(dir / JOB_RECORD_NAME, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        json::Value record = json::parse(text);
        // A missing member, or a record that is not an object, throws here and ends as no record
        // through the catch below.
        const auto& output = record.at("output");
        const auto& created = record.at("created_at");
        if (!output.is_string() || !created.is_number()) return std::nullopt;
        std::string name = output.get<std::string>();
        // Only a plain name inside this very directory.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos) {
            return std::nullopt;
        }
        // size_bytes is not part of the record; recover measures the file again.
        JobEntry entry;
        entry.output_path = dir / name;
        entry.created_at = created.get<double>();
        return entry;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string new_job_id() {
    // The id alone guards a download, so it comes from the system's generator, never a seeded engine.
    std::array<unsigned char, 16> bytes{};
    // All 16 bytes are random at first; the next two lines overwrite six bits. For example 0xAB in
    // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    os_random::fill(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return text::to_hex(bytes.data(), bytes.size());
}

double wall_seconds() {
    // Wall time rather than a steady clock, because created_at is written to disk and compared
    // again after a restart, and file ages are measured against it too.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

JobRegistry::JobRegistry(const ServiceSettings& settings)
    : tmp_dir_(settings.tmp_dir),
      failed_tmp_dir_(settings.failed_tmp_dir),
      cleanup_after_seconds_(settings.cleanup_after_seconds),
      failed_cleanup_after_seconds_(settings.failed_cleanup_after_seconds),
      retain_failed_files_(settings.retain_failed_files) {}

void JobRegistry::register_job(const std::string& job_id, const fs::path& output_path) {
    JobEntry entry{output_path, wall_seconds(), file_size_or_zero(output_path)};
    const fs::path dir = output_path.parent_path();
    std::error_code ec;
    // Files are pruned just when the output sits in tmp_dir_/job_id. Anywhere else the neighbours
    // may belong to someone else, and no record is written either.
    if (dir.filename() == job_id && fs::equivalent(dir.parent_path(), tmp_dir_, ec)) {
        keep_only_output(dir, output_path);
        try {
            write_job_record(dir, entry);
        } catch (const std::exception& e) {
            // The job is still registered and can be fetched; without a record, though, recover
            // will delete its directory at the next start.
            log::warning("plyv", "job " + job_id + " not persisted: " + e.what());
        }
    }
    std::lock_guard lock(jobs_lock_);
    // A second registration under the same id first gives back the old size, so stored_bytes_
    // stays the sum over the map.
    if (auto old = jobs_.find(job_id); old != jobs_.end()) stored_bytes_ -= old->second.size_bytes;
    jobs_[job_id] = entry;
    stored_bytes_ += entry.size_bytes;
}

void JobRegistry::downloaded(const std::string& job_id) {
    std::lock_guard lock(jobs_lock_);
    auto it = jobs_.find(job_id);
    // The insert doubles as the test for a first call: a repeated one changes nothing and so
    // cannot move the expiry.
    if (it == jobs_.end() || !downloaded_.insert(job_id).second) return;
    std::error_code ec;
    // Without its record the directory counts as unfinished in recover, so a downloaded job does
    // not come back after a restart.
    fs::remove(it->second.output_path.parent_path() / JOB_RECORD_NAME, ec);
    // Expires the grace from now, whatever its age.
    const double now = wall_seconds();
    // Back-dating lets expire_jobs do the removal. With a lifetime of 3600 and a grace of, say,
    // 60, a download at 10000 sets created_at to 6460, and the job expires once the time passes
    // 10060. The minimum keeps an older job's earlier expiry, so a download never prolongs a life.
    it->second.created_at = std::min(it->second.created_at,
                                     now - static_cast<double>(cleanup_after_seconds_) + DOWNLOADED_OUTPUT_GRACE_SECONDS);
}

std::optional<JobEntry> JobRegistry::get_job(const std::string& job_id) const {
    std::lock_guard lock(jobs_lock_);
    auto it = jobs_.find(job_id);
    // A downloaded job is hidden at once, although its file stays until the grace is over. Callers
    // get a copy, which remains valid when the sweep erases the entry.
    if (it == jobs_.end() || downloaded_.count(job_id)) return std::nullopt;
    return it->second;
}

std::uint64_t JobRegistry::stored_bytes() const {
    std::lock_guard lock(jobs_lock_);
    return stored_bytes_;
}

std::size_t JobRegistry::job_count() const {
    std::lock_guard lock(jobs_lock_);
    return jobs_.size();
}

// Must run before new work directories are created: one still being worked on has no record yet
// and would be deleted. Directories with foreign names go as well, so tmp_dir_ has to belong to
// the service alone.
std::size_t JobRegistry::recover(double now) {
    std::size_t recovered = 0;
    std::error_code ec;
    if (!fs::is_directory(tmp_dir_, ec)) return 0;
    for (const auto& dir : subdirectories(tmp_dir_)) {
        const std::string name = dir.filename().string();
        std::optional<JobEntry> entry = is_job_id(name) ? read_job_record(dir) : std::nullopt;
        if (entry && fs::is_regular_file(entry->output_path, ec) &&
            now - entry->created_at <= static_cast<double>(cleanup_after_seconds_)) {
            keep_only_output(dir, entry->output_path);
            entry->size_bytes = file_size_or_zero(entry->output_path);
            std::lock_guard lock(jobs_lock_);
            stored_bytes_ += entry->size_bytes;
            jobs_[name] = *entry;
            ++recovered;
            continue;
        }
        remove_tree_quietly(dir);
        log::info("plyv", "startup: removed " + std::string(entry ? "expired job " : "unfinished workdir ") + name);
    }
    return recovered;
}

fs::path JobRegistry::create_workdir(const std::string& job_id) const {
    fs::create_directories(tmp_dir_);
    fs::path dir = tmp_dir_ / job_id;
    // create_directory returns false for a directory that already exists. Throwing then keeps two
    // jobs from sharing one directory.
    if (!fs::create_directory(dir)) {
        throw fs::filesystem_error("work directory already exists", dir,
                                   std::make_error_code(std::errc::file_exists));
    }
    return dir;
}

void JobRegistry::cleanup_pass(double now) {
    // Expiry comes first so that the orphan sweep sees the registry without the expired jobs. A
    // sweep that throws, for instance on a missing directory, skips those after it until the next
    // pass.
    expire_jobs(now);
    cleanup_tmp_dir(now);
    cleanup_failed_dir(now);
}

void JobRegistry::expire_jobs(double now) {
    std::lock_guard lock(jobs_lock_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (now - it->second.created_at > static_cast<double>(cleanup_after_seconds_)) {
            stored_bytes_ -= it->second.size_bytes;
            std::error_code ec;
            // The output's whole parent directory goes, so an output needs a directory of its own.
            // If the file is already gone the directory is left, and cleanup_tmp_dir later takes
            // it as an orphan.
            if (fs::exists(it->second.output_path, ec)) remove_tree_quietly(it->second.output_path.parent_path());
            downloaded_.erase(it->first);
            // erase returns the next entry, which is why the loop header does not advance the
            // iterator.
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

void JobRegistry::cleanup_tmp_dir(double now) {
    std::set<std::string> registered;
    {
        // The ids are copied so that the slow directory removal below runs without holding up
        // registrations and downloads.
        std::lock_guard lock(jobs_lock_);
        for (const auto& [id, entry] : jobs_) registered.insert(id);
    }
    for (const auto& dir : subdirectories(tmp_dir_)) {
        std::string name = dir.filename().string();
        if (registered.count(name)) continue;
        auto age = age_seconds(dir, now);
        if (!age) continue;
        // A running conversion is unregistered too; its directory's age is all that protects it,
        // so the lifetime must exceed the longest conversion.
        if (*age > static_cast<double>(cleanup_after_seconds_)) {
            remove_tree_quietly(dir);
            log::info("plyv", "cleanup: removed orphaned workdir " + name);
        }
    }
}

void JobRegistry::cleanup_failed_dir(double now) {
    for (const auto& dir : subdirectories(failed_tmp_dir_)) {
        auto age = age_seconds(dir, now);
        if (age && *age > static_cast<double>(failed_cleanup_after_seconds_)) remove_tree_quietly(dir);
    }
}

std::string error_json_text(const FailedWork& f, std::int64_t retained_at) {
    // Insertion order does not matter, since write_sorted orders the keys; equal input therefore
    // gives equal text.
    json::Value doc = json::Value::object();
    doc["detail"] = f.detail;
    doc["endpoint"] = f.endpoint;
    doc["error_type"] = f.error_type;
    doc["filename"] = f.filename;
    doc["job_id"] = f.job_id;
    doc["reference_profile"] = f.reference_profile;
    doc["request_meta"] = f.request_meta;
    doc["retained_at"] = retained_at;
    std::string out;
    write_sorted(doc, 0, out);
    return out;
}

void JobRegistry::retain_failed_workdir(const FailedWork& f) const {
    std::error_code ec;
    if (!fs::exists(f.workdir, ec)) return;
    if (!retain_failed_files_) {
        remove_tree_quietly(f.workdir);
        return;
    }
    try {
        auto retained_at = static_cast<std::int64_t>(wall_seconds());
        fs::create_directories(failed_tmp_dir_);
        // The leading time makes names sort by retention time, and the job id separates failures
        // within the same second.
        fs::path target = failed_tmp_dir_ / (std::to_string(retained_at) + "-" + f.job_id);
        move_tree(f.workdir, target);
        {
            // Text mode: line ends in the platform's own form.
            std::ofstream out(target / "error.json");
            out.exceptions(std::ios::failbit | std::ios::badbit);
            out << error_json_text(f, retained_at);
        }
        log::warning("plyv", "retained failed upload  file=" + f.filename + "  reason=" + f.detail);
    } catch (const std::exception& e) {
        log::error("plyv", "failed to retain workdir " + f.workdir.string() + "\n" + e.what());
        // Retention is best effort: the upload is dropped rather than left in tmp_dir_. If the
        // move had already succeeded, nothing is left at this path and the call has no effect.
        remove_tree_quietly(f.workdir);
    }
}

// The thread starts inside the initializer list, so the members it uses must be declared before
// thread_ in the class.
CleanupLoop::CleanupLoop(JobRegistry& registry, std::chrono::milliseconds interval)
    : registry_(registry), interval_(interval), thread_([this] { cleanup_loop(); }) {}

CleanupLoop::~CleanupLoop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Waits for a sweep in progress to finish, so the registry must outlive this object.
    if (thread_.joinable()) thread_.join();
}

void CleanupLoop::cleanup_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        // Waiting comes before sweeping, so the first pass runs one interval after the start. The
        // predicate catches a stop set before the wait began and ignores spurious wake-ups.
        if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
        // Released during the sweep so the destructor can set the stop flag meanwhile; the next
        // wait then returns at once.
        lock.unlock();
        try {
            registry_.cleanup_pass(wall_seconds());
        } catch (const std::exception& e) {
            log::error("plyv", std::string("cleanup sweep failed: ") + e.what());
        }
        lock.lock();
    }
}

std::uint64_t estimated_conversion_memory(const std::string& source_path) {
    // Measured on the U1 project and generated PrusaSlicer ones: up to two and a half times the model parts at the
    // peak (their text, what the measurements keep of them, the rewritten part being deflated), the other members
    // once, and the program itself.
    constexpr std::uint64_t BASE = std::uint64_t{48} << 20;
    std::uint64_t models = 0, others = 0;
    try {
        const zip::Reader archive(source_path);
        for (const auto& entry : archive.entries()) {
            (project::is_model_part(entry.name) ? models : others) += entry.size;
        }
    } catch (const std::exception&) {
        // An unreadable archive gets the base amount, so the estimate itself never refuses a file.
        return BASE;
    }
    // Halving first keeps the arithmetic in integers and drops an odd byte. Model parts of 10 MiB
    // and other members of 4 MiB give 48 + 25 + 4 = 77 MiB.
    return BASE + models / 2 * 5 + others;
}

namespace detail {

Refusal public_refusal(const std::exception& err, const std::string& fallback_code) {
    // A refusal passes through unchanged. The text of other exceptions is left out of the result,
    // so internal details such as paths do not reach the client; the fallback code alone tells
    // where it failed.
    if (const auto* refusal = dynamic_cast<const Refusal*>(&err)) return *refusal;
    return Refusal(RefusalKind::server_data, fallback_code);
}

}  // namespace detail

}  // namespace plyv::service

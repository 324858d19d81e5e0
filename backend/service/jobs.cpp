// Job registry, work directories, the background sweep and the retention of failed uploads.
#include "backend/service/jobs.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "backend/project/profile_loader.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Age by modification time, or nothing when the entry vanished meanwhile.
std::optional<double> age_seconds(const fs::path& path, double now) {
    std::error_code ec;
    auto mtime = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    auto sys = std::chrono::file_clock::to_sys(mtime);
    double seconds = std::chrono::duration<double>(sys.time_since_epoch()).count();
    return now - seconds;
}

// Directories directly inside dir; a missing or unreadable dir is an error for the sweep's log.
std::vector<fs::path> subdirectories(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::error_code ec;
        if (entry.is_directory(ec)) out.push_back(entry.path());
    }
    return out;
}

// Python's json.dumps(indent=2, sort_keys=True, ensure_ascii=True).
void write_sorted(const json::Value& value, int depth, std::string& out) {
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
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move work directory", from, to, ec);
    fs::copy(from, to, fs::copy_options::recursive);
    fs::remove_all(from);
}

}  // namespace

std::string new_job_id() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seq{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seq);
    }()};
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t r = engine();
        for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(r >> (j * 8));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

JobRegistry::JobRegistry(const ServiceSettings& settings)
    : tmp_dir_(settings.tmp_dir),
      failed_tmp_dir_(settings.failed_tmp_dir),
      cleanup_after_seconds_(settings.cleanup_after_seconds),
      failed_cleanup_after_seconds_(settings.failed_cleanup_after_seconds),
      retain_failed_files_(settings.retain_failed_files) {}

void JobRegistry::register_job(const std::string& job_id, const fs::path& output_path) {
    std::lock_guard lock(jobs_lock_);
    jobs_[job_id] = JobEntry{output_path, wall_seconds()};
}

std::optional<JobEntry> JobRegistry::get_job(const std::string& job_id) const {
    std::lock_guard lock(jobs_lock_);
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

fs::path JobRegistry::create_workdir(const std::string& job_id) const {
    fs::create_directories(tmp_dir_);
    fs::path dir = tmp_dir_ / job_id;
    if (!fs::create_directory(dir)) {
        throw fs::filesystem_error("work directory already exists", dir,
                                   std::make_error_code(std::errc::file_exists));
    }
    return dir;
}

void JobRegistry::cleanup_pass(double now) {
    expire_jobs(now);
    cleanup_tmp_dir(now);
    cleanup_failed_dir(now);
}

void JobRegistry::expire_jobs(double now) {
    std::lock_guard lock(jobs_lock_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (now - it->second.created_at > static_cast<double>(cleanup_after_seconds_)) {
            std::error_code ec;
            if (fs::exists(it->second.output_path, ec)) remove_tree_quietly(it->second.output_path.parent_path());
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
}

void JobRegistry::cleanup_tmp_dir(double now) {
    std::set<std::string> registered;
    {
        std::lock_guard lock(jobs_lock_);
        for (const auto& [id, entry] : jobs_) registered.insert(id);
    }
    for (const auto& dir : subdirectories(tmp_dir_)) {
        std::string name = dir.filename().string();
        if (registered.count(name)) continue;
        auto age = age_seconds(dir, now);
        if (!age) continue;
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
        remove_tree_quietly(f.workdir);
    }
}

CleanupLoop::CleanupLoop(JobRegistry& registry, std::chrono::milliseconds interval)
    : registry_(registry), interval_(interval), thread_([this] { cleanup_loop(); }) {}

CleanupLoop::~CleanupLoop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CleanupLoop::cleanup_loop() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
        lock.unlock();
        try {
            registry_.cleanup_pass(wall_seconds());
        } catch (const std::exception& e) {
            log::error("plyv", std::string("cleanup sweep failed: ") + e.what());
        }
        lock.lock();
    }
}

namespace detail {

std::string public_error(const std::exception& err, std::string_view fallback) {
    std::string message = text::trim(err.what());
    if (dynamic_cast<const ProfileLoadError*>(&err) || dynamic_cast<const ProfileNotFoundError*>(&err) ||
        dynamic_cast<const RuleLoadError*>(&err)) {
        return message.empty() ? std::string(fallback) : message;
    }
    bool revealing = text::contains(message, "Traceback") || text::contains(message, "\\") ||
                     text::contains(message, "/app/") || text::contains(message, "File \"");
    std::size_t length = utf8::is_valid(message) ? utf8::length(message) : message.size();
    if (length > 240 || revealing || message.empty()) return std::string(fallback);
    return message;
}

}  // namespace detail

}  // namespace plyv::service

// The service's settings, read from the environment once when it starts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plyv::service {

struct ServiceSettings {
    std::filesystem::path app_root;            // PLYV_APP_ROOT
    std::filesystem::path profiles_dir;        // PLYV_PROFILES
    std::filesystem::path user_profiles_dir;   // PLYV_USER_PROFILES
    std::filesystem::path bambu_profiles_dir;  // PLYV_BAMBU_PROFILES
    std::filesystem::path rules_dir;           // PLYV_RULES
    std::filesystem::path tmp_dir;             // PLYV_TMP
    std::filesystem::path failed_tmp_dir;      // PLYV_FAILED_TMP
    std::filesystem::path spool_dir;           // PLYV_SPOOL: request bodies while they arrive
    std::filesystem::path feedback_dir;        // PLYV_FEEDBACK
    std::filesystem::path frontend_dist;       // PLYV_FRONTEND_DIST, below app_root by default
    // The same variable as the security unit reads it: its default does not follow PLYV_APP_ROOT.
    std::filesystem::path security_frontend_dist;

    std::int64_t max_upload_mb = 100;
    // Stored outputs and uploads in flight together; new work is refused past it.
    std::int64_t max_work_mb = 2048;
    std::int64_t cleanup_after_seconds = 300;
    std::int64_t failed_cleanup_after_seconds = 604800;
    bool retain_failed_files = false;
    bool desktop_mode = false;
    bool local_app = false;
    std::string app_locale = "en";
    bool rules_readonly = false;
    // PLYV_RULES_TOKEN: the operator's token rule writes must carry; empty when unset.
    std::string rules_token;
    // DELETE_AFTER_DOWNLOAD: an output goes as soon as its download has been sent.
    bool delete_after_download = false;
    std::string site_url;  // "https://" + DOMAINHOST without trailing "/"

    std::int64_t max_concurrent_conversions = 2;
    std::int64_t conversion_wait_seconds = 120;  // how long a conversion waits for a slot before its 503
    // Memory the running conversions may be expected to take together (MEMORY_BUDGET_MB; by default three
    // quarters of the machine's memory); 0 bounds them by the slots alone.
    std::uint64_t memory_budget_bytes = 0;
    // Intake caps: open connections and bodies being received, per client and in total, and the silence
    // allowed from a sender mid-request.
    std::int64_t max_connections = 1024;
    std::int64_t max_connections_per_client = 64;
    std::int64_t max_uploads = 16;
    std::int64_t max_uploads_per_client = 4;
    std::int64_t upload_stall_seconds = 30;
    std::int64_t head_timeout_seconds = 10;  // HEAD_TIMEOUT_SECONDS: a connection's time to send a whole head
    std::int64_t rate_limit_requests = 60;
    std::int64_t rate_limit_window_s = 60;

    std::string ga_measurement_id;
    std::string cf_beacon_token;

    // Origins whose pages may call the service from the browser (CORS_ORIGINS, comma-separated; none by default).
    // "*" lets any page read the answers of reads, never write.
    std::vector<std::string> cors_origins;
    // Host names the service answers to outside the desktop (ALLOWED_HOSTS, comma-separated); empty: any. The
    // loopback names always pass.
    std::vector<std::string> allowed_hosts;

    // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed (TRUSTED_PROXIES, comma-separated).
    std::vector<std::string> trusted_proxies;

    // Several servers behind one address share their jobs and rate windows in Redis (PLYV_REDIS_URL) and
    // their outputs on a folder they all mount (PLYV_SHARED_OUTPUTS); both or neither. Empty: this process
    // keeps its own.
    std::string redis_url;
    std::filesystem::path shared_outputs_dir;
    bool shared() const { return !redis_url.empty(); }

    std::uint64_t max_upload_bytes() const { return static_cast<std::uint64_t>(max_upload_mb) * 1024 * 1024; }
    std::uint64_t max_work_bytes() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, max_work_mb)) * 1024 * 1024; }
};

// The public site's host when DOMAINHOST is unset.
inline constexpr const char* DEFAULT_DOMAINHOST = "plyvane.app";

// Reads every setting; StartupError when an integer setting does not parse.
ServiceSettings read_service_settings();

// Creates the directories the service owns (not the front end); StartupError when one cannot be made.
void create_service_directories(const ServiceSettings& settings);

// An integer as the settings accept it: optional blanks and sign around decimal digits.
// StartupError naming the variable otherwise.
std::int64_t parse_integer_setting(const std::string& name, const std::string& raw);

}  // namespace plyv::service

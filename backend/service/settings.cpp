// Reads the service's environment once; bad integers and uncreatable directories stop the start.
#include "backend/service/settings.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "backend/service/server.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/redis.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// An unset variable is an empty optional here, which lets callers tell it from one that is set to
// nothing.
std::optional<std::string> env(const char* name) { return environment::value(name); }

// The fallback replaces only a missing value: an empty string that env() returns is passed on as
// it is.
std::string env_or(const char* name, const std::string& fallback) { return env(name).value_or(fallback); }

// An empty path value names the current directory, as a path built from "" does.
fs::path path_setting(const char* name, const fs::path& fallback) {
    auto value = env(name);
    if (!value) return fallback;
    if (value->empty()) return fs::path(".");
    return fs::path(*value);
}

// The fallback is text, so a default goes through the same parser as an operator's value.
std::int64_t integer_setting(const char* name, const char* fallback) {
    return parse_integer_setting(name, env_or(name, fallback));
}

}  // namespace

// Checks the syntax only. Zero and negative numbers pass, so each caller must hold its own range.
std::int64_t parse_integer_setting(const std::string& name, const std::string& raw) {
    auto parsed = text::parse_int(raw);
    if (!parsed) throw StartupError("invalid integer for " + name + ": '" + raw + "'");
    return *parsed;
}

// The order of reading matters: app_root feeds the path fallbacks, and desktop_mode feeds
// local_app and the default locale. The first bad value throws StartupError, so no half-filled
// settings reach the server.
ServiceSettings read_service_settings() {
    ServiceSettings s;
    s.app_root = path_setting("PLYV_APP_ROOT", "/app");
    s.profiles_dir = path_setting("PLYV_PROFILES", s.app_root / "profiles");
    s.user_profiles_dir = path_setting("PLYV_USER_PROFILES", s.app_root / "user_profiles");
    s.bambu_profiles_dir = path_setting("PLYV_BAMBU_PROFILES", s.app_root / "bambu_profiles");
    s.rules_dir = path_setting("PLYV_RULES", s.app_root / "rules");
    s.tmp_dir = path_setting("PLYV_TMP", s.app_root / "tmp");
    s.failed_tmp_dir = path_setting("PLYV_FAILED_TMP", s.app_root / "tmp_failed");
    s.spool_dir = path_setting("PLYV_SPOOL", s.app_root / "tmp_incoming");
    s.feedback_dir = path_setting("PLYV_FEEDBACK", s.app_root / "feedback");
    s.frontend_dist = path_setting("PLYV_FRONTEND_DIST", s.app_root / "frontend" / "dist");
    // Shares its variable with frontend_dist but not the fallback: with only PLYV_APP_ROOT=/srv
    // set, frontend_dist is /srv/frontend/dist and this stays /app/frontend/dist.
    s.security_frontend_dist = path_setting("PLYV_FRONTEND_DIST", "/app/frontend/dist");

    s.max_upload_mb = integer_setting("MAX_UPLOAD_MB", "100");
    s.max_work_mb = integer_setting("MAX_WORK_MB", "2048");
    s.cleanup_after_seconds = integer_setting("CLEANUP_TEMP_AFTER_SECONDS", "300");
    s.failed_cleanup_after_seconds = integer_setting("CLEANUP_FAILED_TEMP_AFTER_SECONDS", "604800");

    s.retain_failed_files = text::is_yes(env_or("RETAIN_FAILED_FILES", "false"), {.trim = false});
    s.desktop_mode = text::is_yes(env_or("PLYV_DESKTOP", ""), {.fold_case = false});
    // Desktop mode implies the local app, but PLYV_LOCAL_APP alone does not turn desktop mode on.
    s.local_app = text::is_yes(env_or("PLYV_LOCAL_APP", "")) || s.desktop_mode;
    s.app_locale = text::lower(text::trim(env_or("PLYV_LOCALE", s.desktop_mode ? "fr" : "en")));
    // A locale that is set but blank ends as "en" even on the desktop, where an unset one gives
    // "fr".
    if (s.app_locale.empty()) s.app_locale = "en";
    s.rules_readonly = text::is_yes(env_or("RULES_READONLY", "false"));
    s.rules_token = text::trim(env_or("PLYV_RULES_TOKEN", ""));
    s.delete_after_download = text::is_yes(env_or("DELETE_AFTER_DOWNLOAD", "false"));

    // Expects a bare host, since the scheme is put in front below; "a.b//" is cut to "a.b" first.
    std::string host = env_or("DOMAINHOST", DEFAULT_DOMAINHOST);
    while (!host.empty() && host.back() == '/') host.pop_back();
    s.site_url = "https://" + host;

    s.max_concurrent_conversions = integer_setting("MAX_CONCURRENT_CONVERSIONS", "2");
    // Zero slots would accept every upload and then let it wait out its 120 s for nothing.
    if (s.max_concurrent_conversions < 1) {
        throw StartupError("MAX_CONCURRENT_CONVERSIONS must be at least 1: " +
                           std::to_string(s.max_concurrent_conversions));
    }
    // A negative wait is accepted here and raised to 0 when Server::Impl builds the conversion
    // slots.
    s.conversion_wait_seconds = integer_setting("CONVERSION_WAIT_SECONDS", "120");
    // Read without a fallback, because an explicit 0 must stay 0 while an unset variable takes its
    // budget from the machine's memory.
    if (const auto budget = environment::value("MEMORY_BUDGET_MB")) {
        const std::int64_t mb = parse_integer_setting("MEMORY_BUDGET_MB", *budget);
        // Must come before the cast below, which would turn -1 into an enormous unsigned budget.
        if (mb < 0) throw StartupError("MEMORY_BUDGET_MB must be 0 or more, got " + std::to_string(mb));
        // The shift turns MiB into bytes: 512 becomes 536870912.
        s.memory_budget_bytes = static_cast<std::uint64_t>(mb) << 20;
    } else {
        // sysconf returns -1 when it cannot tell; the budget then keeps the default of
        // ServiceSettings.
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        // Three quarters of physical memory: 2097152 pages of 4096 bytes are 8 GiB and give 6 GiB.
        // Dividing first keeps the product from growing.
        if (pages > 0 && page > 0) s.memory_budget_bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 4 * 3;
    }
    // From here to the head time-out, values below 1 are raised to 1 by transport_options().
    s.max_connections = integer_setting("MAX_CONNECTIONS", "1024");
    s.max_connections_per_client = integer_setting("MAX_CONNECTIONS_PER_CLIENT", "64");
    s.max_uploads = integer_setting("MAX_UPLOADS", "16");
    s.max_uploads_per_client = integer_setting("MAX_UPLOADS_PER_CLIENT", "4");
    s.upload_stall_seconds = integer_setting("UPLOAD_STALL_SECONDS", "30");
    s.head_timeout_seconds = integer_setting("HEAD_TIMEOUT_SECONDS", "10");
    s.rate_limit_requests = integer_setting("RATE_LIMIT_REQUESTS", "60");
    s.rate_limit_window_s = integer_setting("RATE_LIMIT_WINDOW_S", "60");

    s.ga_measurement_id = text::trim(env_or("GA_MEASUREMENT_ID", ""));
    s.cf_beacon_token = text::trim(env_or("CF_BEACON_TOKEN", ""));

    // Browsers send an origin in lower case without a trailing slash, so entries are brought to
    // that form. Blank pieces, as in "a,,b", are dropped.
    for (const auto& piece : text::split(env_or("CORS_ORIGINS", ""), ",")) {
        std::string origin = text::lower(text::trim(piece));
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (!origin.empty()) s.cors_origins.push_back(origin);
    }
    for (const auto& piece : text::split(env_or("ALLOWED_HOSTS", ""), ",")) {
        std::string name = text::lower(text::trim(piece));
        if (!name.empty()) s.allowed_hosts.push_back(name);
    }
    // A set variable replaces the loopback defaults rather than adding to them. Peers on this list
    // may switch a request's scheme to https through X-Forwarded-Proto.
    for (const auto& piece : text::split(env_or("TRUSTED_PROXIES", "127.0.0.1,::1"), ",")) {
        std::string p = text::trim(piece);
        if (!p.empty()) s.trusted_proxies.push_back(p);
    }

    s.redis_url = text::trim(env_or("PLYV_REDIS_URL", ""));
    std::string shared_outputs = text::trim(env_or("PLYV_SHARED_OUTPUTS", ""));
    // Left empty otherwise, which create_service_directories() takes as no shared folder.
    if (!shared_outputs.empty()) s.shared_outputs_dir = shared_outputs;
    // Job records in Redis name files every server must reach, and a shared folder needs the lock in Redis.
    if (s.redis_url.empty() != shared_outputs.empty()) {
        throw StartupError("PLYV_REDIS_URL and PLYV_SHARED_OUTPUTS go together: set both or neither");
    }
    if (!s.redis_url.empty()) {
        try {
            // The result is dropped: parsing here only makes a malformed URL stop the start. No
            // connection is attempted, so an absent Redis does not fail this step.
            redis::parse_url(s.redis_url);
        } catch (const redis::RedisUrlError& e) {
            throw StartupError(std::string("invalid PLYV_REDIS_URL: ") + e.what());
        }
    }
    return s;
}

// Stops at the first directory that fails; those created before it stay. frontend_dist is not
// among them, as the server serves it only where it already exists.
void create_service_directories(const ServiceSettings& s) {
    for (const fs::path* dir : {&s.profiles_dir, &s.user_profiles_dir, &s.bambu_profiles_dir, &s.rules_dir,
                                &s.tmp_dir, &s.failed_tmp_dir, &s.feedback_dir, &s.spool_dir, &s.shared_outputs_dir}) {
        if (dir->empty()) continue;  // no shared folder
        std::error_code ec;
        fs::create_directories(*dir, ec);
        // An existing directory is no error for create_directories, so restarts pass. The second
        // test covers a path that exists as something else without an error being reported.
        if (ec || !fs::is_directory(*dir)) {
            std::string reason = ec ? ec.message() : "not a directory";
            throw StartupError("cannot create directory " + dir->string() + ": " + reason);
        }
    }
}

}  // namespace plyv::service

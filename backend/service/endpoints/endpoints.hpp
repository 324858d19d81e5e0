// The service's endpoints, one unit per group; routes.cpp registers them in the route table's order.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/support/settings_map.hpp"
#include "backend/service/http.hpp"
#include "backend/service/routes.hpp"

namespace plyv::service {

// ---- profiles and suggestion (endpoints_profiles.cpp) ----

// GET /api/profiles: the reference profiles, "path" carrying the id so that no server path leaves.
Response api_list_profiles(const Service& service, const Request& request);
// GET /api/bambu-profiles: [{"id", "name"}], the name being the target's printer model.
Response api_list_bambu_profiles(const Service& service, const Request& request);
// POST /api/suggest-profile: the best reference profile for an uploaded project, with facts about it.
asio::awaitable<Response> api_suggest_profile(Service& service, RequestPtr request);

// ---- rule files (endpoints_rules.cpp) ----

Response api_list_rules(const Service& service, const Request& request);
Response api_get_rule(const Service& service, const Request& request);
Response api_put_rule(const Service& service, const Request& request);
Response api_create_rule(const Service& service, const Request& request);
Response api_delete_rule(const Service& service, const Request& request);
// POST /api/rules/test-match: which rules would match an uploaded project.
asio::awaitable<Response> api_test_match(Service& service, RequestPtr request);

// ---- conversions (endpoints_convert.cpp) ----

asio::awaitable<Response> api_convert(Service& service, RequestPtr request);
asio::awaitable<Response> api_convert_bambu(Service& service, RequestPtr request);
// GET /api/download/{job_id}; with DELETE_AFTER_DOWNLOAD the first download takes the job.
Response api_download(Service& service, const Request& request);

// ---- project checks (endpoints/check.cpp) ----

// POST /api/check: the findings for an uploaded project against a printer ("printer": a profile id, optional).
asio::awaitable<Response> api_check(Service& service, RequestPtr request);
// POST /api/check/keys: {"keys": [...], "printer"?} -> the names the printer does not know, with the nearest.
Response api_check_keys(const Service& service, const Request& request);

// ---- configuration, updates, feedback and pages (endpoints_site.cpp) ----

// What names this HTTP API; its version is the program's own.
inline constexpr std::string_view API_TITLE = "Plyvane U1: Bambu to Snapmaker U1 3MF project converter";

Response api_config(const Service& service, const Request& request);
// GET /api/updates/check[?force=true]: on a thread of its own, cached and throttled (see updater.hpp).
asio::awaitable<Response> api_updates_check(Service& service, RequestPtr request);
Response api_updates_install(const Service& service, const Request& request);
Response robots_txt(const Service& service, const Request& request);   // public-site setting only
Response sitemap_xml(const Service& service, const Request& request);  // public-site setting only
Response api_feedback(const Service& service, const Request& request);
Response privacy_page(const Service& service, const Request& request);

// The privacy page without the passages of analytics services that are not configured.
std::string render_privacy_html(std::string_view html, std::string_view ga_measurement_id,
                                std::string_view cf_beacon_token);

namespace detail {

// Removes a request's work directory when the request ends, whatever the way out.
class WorkdirGuard {
public:
    explicit WorkdirGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ~WorkdirGuard();
    WorkdirGuard(const WorkdirGuard&) = delete;
    WorkdirGuard& operator=(const WorkdirGuard&) = delete;
    // Leaves the directory to the periodic sweep, which removes it once the job lifetime has passed.
    void keep() { kept_ = true; }

private:
    std::filesystem::path dir_;
    bool kept_ = false;
};

// The upload a suggestion kept under its token, linked (or copied) to dir; its file name is kept.
// An unknown or swept token is a 410 the page answers by sending the file again.
std::filesystem::path reuse_kept_upload(const Service& service, std::string_view token,
                                        const std::filesystem::path& dir);

// Saves a file part as dir/name under the MAX_UPLOAD_MB cap and holds it against the archive budget;
// the refusals of both pass through, and the work directory goes with them. Returns the saved size in bytes.
std::uint64_t save_checked_upload(const Service& service, const FilePart& file, const std::filesystem::path& path);

// The form parsed on a worker thread: a spooled form is read whole. Upload endpoints run the rest of their
// blocking work (saving, reading, the answer itself) on workers too, so the event loop keeps answering.
asio::awaitable<Form> parse_form_off_loop(Service& service, RequestPtr request);

// An upload endpoint that waits for no slot: the form parsed, then the whole answer built on a worker from the
// posted file.
using UploadAnswer = Response (*)(Service&, const Request&, const FilePart&);
asio::awaitable<Response> answer_upload_off_loop(Service& service, RequestPtr request, UploadAnswer answer);

// Room in the work area for a request's upload and what it writes besides (copies times the body size).
WorkArea::Reservation reserve_work_space(Service& service, const Request& request, std::uint64_t copies);

// Removes a work directory, ignoring errors (a refused request keeps nothing on disk).
void remove_workdir(const std::filesystem::path& dir);

// The failure's class name without namespaces, e.g. "ProfileLoadError".
std::string error_type_name(const std::exception& error);

}  // namespace detail

}  // namespace plyv::service

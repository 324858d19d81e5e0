// Site endpoints: the interface's configuration, updates, the feedback box, the privacy page, robots and sitemap.
// GCC 12 wrongly reports asio's sized delete of coroutine frames as mismatched with their allocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "backend/service/endpoints/endpoints.hpp"
#include "backend/service/jobs.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/version.hpp"
#include "backend/update/updater.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// Serves the requests about the site itself: settings for the interface, update check and install,
// feedback, the privacy page and the files crawlers read. The handlers work from the service's
// settings and share two process-wide items: the mutex that guards the feedback file, and a
// single-thread pool for update checks. The update check is a coroutine that hands its wait to
// that pool, while the other handlers do their work on the calling thread. Refusals are thrown,
// not returned as responses.
constexpr std::uintmax_t FEEDBACK_FULL_BYTES = 5242880;  // 5 MiB
// These three lengths shorten a field through cut; a longer text is stored truncated, not refused.
constexpr std::size_t FEEDBACK_PAGE_CHARS = 64;
constexpr std::size_t FEEDBACK_MESSAGE_CHARS = 2000;
constexpr std::size_t FEEDBACK_EMAIL_CHARS = 200;

// Entries are appended one at a time so that lines never interleave.
std::mutex g_feedback_mutex;

// UTC as 2024-05-01T12:34:56 or 2024-05-01T12:34:56.123456, without zone.
std::string utc_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = stamp;
    // Padded to six digits, so 1500 microseconds give ".001500" and not ".1500". A stamp that
    // falls on a whole second gets no fraction, hence a reader of the entries must accept both
    // forms.
    if (micros != 0) out += text::printf(".%06lld", static_cast<long long>(micros));
    return out;
}

// Uses the server's own time zone, unlike the UTC stamps of the feedback entries, so the two can
// name different days around midnight.
std::string local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return date;
}

// Every span from a begin marker to the nearest end marker after it, markers included.
std::string remove_sections(std::string html, std::string_view begin, std::string_view end) {
    std::size_t from = 0;
    while ((from = html.find(begin, from)) != std::string::npos) {
        // The search starts behind the begin marker, so the two markers can never overlap. A begin
        // marker with no end leaves the rest of the page as it is.
        const std::size_t stop = html.find(end, from + begin.size());
        if (stop == std::string::npos) break;
        // With "aXbYc" and the markers X and Y, from is 1 and stop is 3, so three characters go
        // and "ac" remains. The next search resumes at the same index, where the following text
        // has moved up.
        html.erase(from, stop + end.size() - from);
    }
    return html;
}

// Decodes first, so that the limit applies to the decoded text and not to the raw bytes of the
// form.
std::string cut(const std::string& value, std::size_t chars) { return utf8::truncate(utf8::decode_lossy(value), chars); }

}  // namespace

// Each section depends on its own setting alone: an empty value removes it, and with both set the
// page comes back unchanged, markers included. Those are HTML comments, which a browser does not
// display.
std::string render_privacy_html(std::string_view html, std::string_view ga_measurement_id,
                                std::string_view cf_beacon_token) {
    std::string out(html);
    if (ga_measurement_id.empty()) out = remove_sections(std::move(out), "<!--BEGIN_GA_SECTION-->", "<!--END_GA_SECTION-->");
    if (cf_beacon_token.empty()) out = remove_sections(std::move(out), "<!--BEGIN_CF_SECTION-->", "<!--END_CF_SECTION-->");
    return out;
}

Response api_config(const Service& service, const Request&) {
    const ServiceSettings& s = service.settings;
    json::Value body = json::Value::object();
    body["locale"] = s.app_locale;
    body["desktop"] = s.desktop_mode;
    body["local_app"] = s.local_app;
    body["rules_readonly"] = s.rules_readonly;
    body["max_upload_mb"] = s.max_upload_mb;
    body["app_name"] = "Plyvane U1";
    body["version"] = update::APP_VERSION();
    body["updates_enabled"] = true;
    body["update_manifest_url"] = update::DEFAULT_MANIFEST_URL();
    body["api_title"] = API_TITLE;
    body["api_version"] = PROGRAM_VERSION;
    return Response::json(body);
}

namespace {

// The update checks' own thread: a host that does not answer holds it, never a conversion's worker.
// Never destroyed: a check may still be waiting on the host when the process ends.
Workers& update_checks() {
    // With one thread, a second check queues behind the first. The static is initialised once even
    // when two requests arrive together.
    static Workers* workers = new Workers(1);
    return *workers;
}

}  // namespace

asio::awaitable<Response> api_updates_check(Service&, RequestPtr request) {
    // Read before the job is queued and captured by value, so the job needs nothing from the
    // request.
    const bool force = query_boolean_or(*request, "force", false);
    auto work = [force] { return Response::json(update::check_for_update_on_request(force).to_json()); };
    co_return co_await run_blocking(update_checks(), std::move(work));
}

Response api_updates_install(const Service& service, const Request&) {
    // The public site never installs anything, and does not even ask the update server.
    if (!service.settings.local_app) throw HttpError(RefusalKind::forbidden, "updates-desktop-only");
    // The update is looked up here and nothing is taken from the request, so a client cannot
    // choose what gets installed.
    const update::UpdateInfo info = update::check_for_update(true);
    if (!info.available()) throw HttpError(RefusalKind::not_found, "no-update");
    try {
        return Response::json(update::apply_update_async(info));
    } catch (const std::exception& e) {
        // The log gets the exception's type and text; the client's answer is left to
        // public_refusal and its key.
        log::error("plyv", "update install failed\n" + detail::error_type_name(e) + ": " + e.what());
        throw detail::public_refusal(e, "update-failed");
    }
}

// The path is appended with its own slash, so site_url must not end in one; the sitemap relies on
// the same.
Response robots_txt(const Service& service, const Request&) {
    return Response::text("User-agent: *\nAllow: /\nSitemap: " + service.settings.site_url + "/sitemap.xml\n",
                          "text/plain; charset=utf-8");
}

Response sitemap_xml(const Service& service, const Request&) {
    const std::string& site = service.settings.site_url;
    // The last-modified date is the day of the request, not the day a page changed; it is taken
    // once so that both entries agree.
    const std::string today = local_date();
    auto url = [&](const std::string& loc, const char* changefreq, const char* priority) {
        return "  <url>\n    <loc>" + loc + "</loc>\n    <lastmod>" + today + "</lastmod>\n    <changefreq>" +
               changefreq + "</changefreq>\n    <priority>" + priority + "</priority>\n  </url>\n";
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n" +
                      url(site + "/", "weekly", "1.0") + url(site + "/privacy.html", "monthly", "0.3") + "</urlset>";
    return Response::text(std::move(xml), "application/xml");
}

Response api_feedback(const Service& service, const Request& request) {
    const Form form = parse_form(request);
    const std::string page = form.required_text("page");
    const std::string message = form.text_or("message", "");
    const std::string email = form.text_or("email", "");
    // A missing message becomes empty text above, so missing and blank ones get the same refusal,
    // before the file is touched.
    if (text::trim(message).empty()) throw HttpError(RefusalKind::bad_input, "feedback-message-required");

    const fs::path file = service.settings.feedback_dir / "feedback.jsonl";
    json::Value entry = json::Value::object();
    entry["ts"] = utc_timestamp();
    entry["page"] = cut(page, FEEDBACK_PAGE_CHARS);
    entry["message"] = cut(message, FEEDBACK_MESSAGE_CHARS);
    entry["email"] = cut(email, FEEDBACK_EMAIL_CHARS);
    const std::string line = json::write_line(entry) + "\n";  // text mode: the platform's line end

    // Held from the size check to the flush, so no other request in this process can append
    // between them. The entry is built beforehand to keep the wait short.
    std::lock_guard lock(g_feedback_mutex);
    std::error_code ec;
    // A failed size query does not refuse the entry: before the first one there is no file, and
    // the append below creates it. The size is compared before writing, so a file of exactly
    // 5242880 bytes still takes one more entry and ends above the limit.
    if (auto size = fs::file_size(file, ec); !ec && size > FEEDBACK_FULL_BYTES) {
        throw HttpError(RefusalKind::too_many_requests, "feedback-full");
    }
    std::ofstream out(file, std::ios::app);
    // Throws at once if the open failed, and later if the write does; without it a lost entry
    // would still be answered with ok.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out << line;
    // Flushed explicitly because the stream's destructor would swallow a write error.
    out.flush();
    json::Value body = json::Value::object();
    body["ok"] = true;
    return Response::json(body);
}

Response privacy_page(const Service& service, const Request&) {
    const fs::path file = service.settings.frontend_dist / "privacy.html";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw HttpError(RefusalKind::not_found, "page-not-found");
    // Read anew for each request, so a changed page or setting needs no cache to be cleared.
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string html = utf8::decode_lossy(ss.str());
    return Response::text(render_privacy_html(html, service.settings.ga_measurement_id, service.settings.cf_beacon_token),
                          "text/html; charset=utf-8");
}

}  // namespace plyv::service

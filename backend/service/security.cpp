// Builds the security headers once: the policy admits only the analytics services that are configured.
#include "backend/service/security.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "backend/support/sha256.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace detail {

// The hash covers the exact bytes of the script, and the single quotes are part of the policy
// syntax.
std::string script_sha256(std::string_view script) { return "'sha256-" + sha256::base64(sha256::of(script)) + "'"; }

// build_csp hashes this text, so a page must embed it byte for byte. A single changed space or
// newline gives another hash, and the browser then blocks the script.
std::string google_tag_bootstrap_script(std::string_view measurement_id) {
    return "window.dataLayer=window.dataLayer||[];\n"
           "function gtag(){dataLayer.push(arguments);}\n"
           "gtag('js',new Date());\n"
           "gtag('config'," +
           json::quote(measurement_id, true) + ");";
}

// Looks at the first JSON-LD block of index.html only. A missing file, block or end tag gives
// nullopt, and the policy is then built without that hash. Binary mode keeps line endings as they
// are on disk, since they count in the hash.
std::optional<std::string> json_ld_hash(const std::filesystem::path& frontend_dir) {
    std::ifstream in(frontend_dir / "index.html", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string html = buffer.str();
    constexpr std::string_view open = "<script type=\"application/ld+json\">";
    auto start = html.find(open);
    if (start == std::string::npos) return std::nullopt;
    start += open.size();
    auto end = html.find("</script>", start);
    if (end == std::string::npos) return std::nullopt;
    // Only the text between the tags is hashed, with its whitespace, as browsers do: a block
    // holding {"a":1} hashes those seven bytes.
    return script_sha256(std::string_view(html).substr(start, end - start));
}

// Each empty id leaves its hosts out of every list. With both empty and no ld_hash, scripts and
// connections are limited to 'self' and images to 'self' and data: URLs.
std::string build_csp(const std::optional<std::string>& ld_hash, std::string_view ga_measurement_id,
                      std::string_view cf_beacon_token) {
    const bool ga = !ga_measurement_id.empty();
    const bool cf = !cf_beacon_token.empty();

    std::vector<std::string> script{"'self'"};
    if (ld_hash) script.push_back(*ld_hash);
    if (ga) {
        script.push_back("https://*.googletagmanager.com");
        // Inline scripts run only by hash, because script-src has no 'unsafe-inline'; allowing the
        // host above does not cover the inline bootstrap.
        script.push_back(script_sha256(google_tag_bootstrap_script(ga_measurement_id)));
    }
    if (cf) script.push_back("https://static.cloudflareinsights.com");

    std::vector<std::string> img{"'self'", "data:"};
    if (ga) {
        img.push_back("https://*.google-analytics.com");
        img.push_back("https://*.googletagmanager.com");
    }

    std::vector<std::string> connect{"'self'"};
    if (ga) {
        connect.push_back("https://*.google-analytics.com");
        connect.push_back("https://*.analytics.google.com");
        connect.push_back("https://*.googletagmanager.com");
    }
    if (cf) connect.push_back("https://cloudflareinsights.com");

    std::vector<std::string> directives{
        "default-src 'self'",
        "script-src " + text::join(script, " "),
        "style-src 'self' 'unsafe-inline'",
        "img-src " + text::join(img, " "),
        "connect-src " + text::join(connect, " "),
        "font-src 'self'",
        "frame-src 'none'",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'self'",
    };
    return text::join(directives, "; ");
}

}  // namespace detail

// index.html is read once, here, so a later change to its JSON-LD block needs a new Security
// object before the hash matches again. SECURITY_HEADERS copies csp, so csp must be declared
// before it in the class: members are initialised in declaration order, whatever the order of this
// list.
Security::Security(const ServiceSettings& settings)
    : csp(detail::build_csp(detail::json_ld_hash(settings.security_frontend_dist), settings.ga_measurement_id,
                            settings.cf_beacon_token)),
      SECURITY_HEADERS{
          {"X-Frame-Options", "DENY"},
          {"X-Content-Type-Options", "nosniff"},
          {"X-XSS-Protection", "1; mode=block"},
          {"Referrer-Policy", "strict-origin-when-cross-origin"},
          {"Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload"},
          {"Permissions-Policy", "camera=(), microphone=(), geolocation=(), payment=()"},
          {"Content-Security-Policy", csp},
      } {}

}  // namespace plyv::service

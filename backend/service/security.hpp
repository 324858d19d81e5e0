// Response security headers and the content-security policy, fixed when the service starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/service/http.hpp"
#include "backend/service/settings.hpp"

namespace plyv::service {

namespace detail {

// A CSP hash source: 'sha256-<padded Base64 of the SHA-256 of the text's bytes>'.
std::string script_sha256(std::string_view script);
// The inline analytics bootstrap; the user interface must carry it byte for byte.
std::string google_tag_bootstrap_script(std::string_view measurement_id);
// Hash source of the first JSON-LD block of frontend_dir/index.html, or nothing.
std::optional<std::string> json_ld_hash(const std::filesystem::path& frontend_dir);
// The ten directives of the policy, joined by "; ".
std::string build_csp(const std::optional<std::string>& json_ld_hash, std::string_view ga_measurement_id,
                      std::string_view cf_beacon_token);

}  // namespace detail

struct Security {
    // Built from the settings: the analytics sources and the front end's index.html.
    explicit Security(const ServiceSettings& settings);

    std::string csp;
    // Sent on every endpoint answer, in this order (Strict-Transport-Security only on https, off the desktop).
    HeaderList SECURITY_HEADERS;
};

}  // namespace plyv::service

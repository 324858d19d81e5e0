// Hash sources, the analytics bootstrap and the content-security policy.
#include <gtest/gtest.h>

#include "backend/service/security.hpp"
#include "support/fixtures.hpp"

namespace plyv::service {
namespace {

// Pins the exact text of the script hashes, the analytics bootstrap and the content-security
// policy. Whole strings are compared because a browser matches a hash against the script's bytes,
// so a changed space or line break would block the script. Most tests pass the configuration
// straight to the helper functions; the last one builds the header list from settings and expects
// this same default policy at its end.
const char* const DEFAULT_CSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self'";

TEST(SecurityTest, HashSourceIsPaddedBase64OfSha256) {
    // The single quotes belong to the policy syntax. A 32-byte digest gives 43 base64 characters
    // and one "=" of padding.
    EXPECT_EQ(detail::script_sha256("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

TEST(SecurityTest, BootstrapScriptIsFourLinesWithTheIdAsJsonText) {
    // The last line has no newline after it; line breaks count towards the script's hash.
    EXPECT_EQ(detail::google_tag_bootstrap_script("G-TEST123"),
              "window.dataLayer=window.dataLayer||[];\n"
              "function gtag(){dataLayer.push(arguments);}\n"
              "gtag('js',new Date());\n"
              "gtag('config',\"G-TEST123\");");
    EXPECT_EQ(detail::google_tag_bootstrap_script("G-\"é"), std::string("window.dataLayer=window.dataLayer||[];\n"
                                                                        "function gtag(){dataLayer.push(arguments);}\n"
                                                                        "gtag('js',new Date());\n"
                                                                        "gtag('config',\"G-\\\"\\u00e9\");"));
}

TEST(SecurityTest, PolicyWithoutAnalyticsOrIndexIsTheTenBareDirectives) {
    // A folder without index.html gives no hash instead of an error.
    testing::TempDir empty;
    EXPECT_EQ(detail::json_ld_hash(empty.path()), std::nullopt);
    EXPECT_EQ(detail::build_csp(std::nullopt, "", ""), DEFAULT_CSP);
}

TEST(SecurityTest, PolicyAdmitsExactlyTheConfiguredServices) {
    // Only script-src, img-src and connect-src grow. The token itself does not appear in the
    // policy; its presence is what admits the Cloudflare hosts.
    EXPECT_EQ(detail::build_csp("'sha256-LD'", "G-TEST123", "token"),
              "default-src 'self'; "
              "script-src 'self' 'sha256-LD' https://*.googletagmanager.com "
              "'sha256-x1Hl2VXyzDIOtGJ/LR63QDx/DetuQzydNYq0EHg5ok4=' https://static.cloudflareinsights.com; "
              "style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: https://*.google-analytics.com https://*.googletagmanager.com; "
              "connect-src 'self' https://*.google-analytics.com https://*.analytics.google.com "
              "https://*.googletagmanager.com https://cloudflareinsights.com; "
              "font-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self'");
    // With the token alone, img-src stays at its default, and no hash is added to script-src.
    EXPECT_EQ(detail::build_csp(std::nullopt, "", "token"),
              "default-src 'self'; script-src 'self' https://static.cloudflareinsights.com; "
              "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' https://cloudflareinsights.com; "
              "font-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'self'");
}

TEST(SecurityTest, JsonLdHashCoversTheFirstBlockByteForByte) {
    testing::TempDir dist;
    // The untyped script is skipped and the second JSON-LD block is ignored. The line breaks and
    // indentation inside the first block are part of what is hashed.
    testing::write_file(dist / "index.html",
                        "<html><head><script>var a;</script>\n"
                        "<script type=\"application/ld+json\">\n  {\"@type\": \"WebApplication\"}\n  </script>\n"
                        "<script type=\"application/ld+json\">{}</script></head></html>");
    EXPECT_EQ(detail::json_ld_hash(dist.path()), "'sha256-UXuTUV7CLqQJCqSdOdf1kkLofL6l96CwDwuUiLc3TA0='");
    // The type attribute is recognised in double quotes, so this single-quoted form yields no
    // hash. Rewriting the same file also shows that each call reads it afresh.
    testing::write_file(dist / "index.html", "<script type='application/ld+json'>{}</script>");
    EXPECT_EQ(detail::json_ld_hash(dist.path()), std::nullopt);
}

TEST(SecurityTest, HeadersComeInTheirOrderWithThePolicyLast) {
    ServiceSettings settings;
    // The folder does not exist, so no JSON-LD hash enters the policy.
    settings.security_frontend_dist = "/nonexistent-frontend";
    Security security(settings);
    std::vector<std::string> names;
    for (const auto& [name, value] : security.SECURITY_HEADERS) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"X-Frame-Options", "X-Content-Type-Options", "X-XSS-Protection",
                                               "Referrer-Policy", "Strict-Transport-Security", "Permissions-Policy",
                                               "Content-Security-Policy"}));
    // Depends on the headers being an ordered list with the policy last.
    EXPECT_EQ(security.SECURITY_HEADERS.back().second, DEFAULT_CSP);
}

}  // namespace
}  // namespace plyv::service

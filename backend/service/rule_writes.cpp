// Rule-write authorisation: the bearer token compared through digests of equal length in constant time.
#include "backend/service/rule_writes.hpp"

#include <sodium.h>

#include <array>

#include "backend/report/diff_reporter.hpp"
#include "backend/support/environment.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

std::array<unsigned char, crypto_hash_sha256_BYTES> digest_of(std::string_view value) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    // SHA-256 gives 32 bytes for input of any length, including none, so the caller can compare
    // arrays of one fixed size.
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(value.data()), value.size());
    return out;
}

// Digests first: equal lengths whatever was sent, so the time taken tells nothing of the token.
bool same_secret(std::string_view sent, std::string_view expected) {
    // Run once, on the first comparison, and guarded by the language against concurrent first
    // calls. sodium_init returns 1 when the library was already set up, hence >= 0; if it fails,
    // every token is refused.
    static const bool sodium_ready = sodium_init() >= 0;
    if (!sodium_ready) return false;
    const auto a = digest_of(sent);
    const auto b = digest_of(expected);
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view bearer_of(const Request& request) {
    auto header = request.header("Authorization");
    if (!header) return {};
    std::string_view value = *header;
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    constexpr std::string_view scheme = "bearer ";
    // The scheme is matched in any letter case: "BEARER abc" gives "abc". "Bearer " alone is
    // exactly 7 characters and gives nothing, the same result as a missing header.
    if (value.size() <= scheme.size() || text::lower(std::string(value.substr(0, scheme.size()))) != scheme) return {};
    value.remove_prefix(scheme.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return value;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    // An IPv6 address may come in brackets, as in a URL: "[::1]" is compared as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host == "::1") return true;
    // 127.x.y.z
    if (!text::starts_with(std::string(host), "127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

void authorize_rule_write(const RuleWriteGuard& guard, const Request& request) {
    // This case must be settled first: with no token configured there is nothing to compare with,
    // and where the server runs decides alone.
    if (guard.token.empty()) {
        if (guard.desktop || guard.loopback) return;
        throw HttpError(RefusalKind::forbidden, "rules-closed-remote");
    }
    const std::string_view sent = bearer_of(request);
    if (sent.empty()) {
        HttpError refusal(RefusalKind::unauthorized, "rules-token-required");
        // A 401 has to name the scheme the client should use; the 403 below has no such header,
        // since a token was sent and refused.
        refusal.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"rules\"");
        throw refusal;
    }
    if (!same_secret(sent, guard.token)) {
        throw HttpError(RefusalKind::forbidden, "rules-token-refused");
    }
}

}  // namespace plyv::service

// Who may change the rule files every conversion applies: the operator's token, or a server only this machine reaches.
#pragma once

#include <string_view>

#include "backend/service/http.hpp"

namespace plyv::service {

// Whether a listening address is one only this machine reaches (127.0.0.0/8, ::1, "localhost").
bool is_loopback_host(std::string_view host);

// Where the server runs, as the rule-write check sees it.
struct RuleWriteGuard {
    std::string_view token;   // PLYV_RULES_TOKEN; empty when unset
    bool desktop = false;     // the desktop program's own server
    bool loopback = false;    // listening on a loopback address only
};

// Passes when the request may write rules: a configured token must come as "Authorization: Bearer <token>"
// (401 without one, 403 with a wrong one); without a token only the desktop's or a loopback server takes
// writes (403 otherwise). The token is compared in constant time.
void authorize_rule_write(const RuleWriteGuard& guard, const Request& request);

}  // namespace plyv::service

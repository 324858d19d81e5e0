// A refusal as data: a stable code from the message catalogue, what kind of refusal it is, and its parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/support/json.hpp"
#include "backend/support/language.hpp"

namespace plyv {

// What the refusal says about the request; each edge maps it once (HTTP status, exit code).
enum class RefusalKind {
    bad_input,          // the upload or an option is wrong: the client can fix it
    invalid_field,      // a form field is malformed
    unauthorized,       // it needs credentials the request lacks
    forbidden,          // this service does not allow it
    not_found,          // nothing by that name
    conflict,           // it exists already
    gone,               // it was there and has been cleaned up
    too_large,          // over a size limit
    too_many_requests,  // this client asks too often
    busy,               // the service cannot take it now: come back later
    storage_full,       // no room left to write
    server_data,        // the service's own data (rules, profiles) is wrong: the operator's to fix
};

std::string_view kind_name(RefusalKind kind);

// what() is the message in the language of the thread that raised it; an edge serving another reader asks for
// message(language). Codes and their texts are listed in data/messages.json.
struct Refusal : std::runtime_error {
    Refusal(RefusalKind kind, std::string code, json::Value params = json::Value::object());
    // A refusal whose text comes from elsewhere (a parser's own words): the catalogue's entry for the code holds
    // "{detail}", filled with it.
    static Refusal with_detail(RefusalKind kind, std::string code, std::string detail);

    std::string message(Language language) const;

    RefusalKind kind;
    std::string code;
    json::Value params;
    std::optional<std::int64_t> retry_after_seconds;  // a busy service's estimate, when it has one
};

// The detail-carrying parameters of Refusal::with_detail.
json::Value detail_params(std::string detail);

}  // namespace plyv

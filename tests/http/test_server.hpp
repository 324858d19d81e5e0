// An in-process service on an ephemeral loopback port, with its environment and folders made for one test.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/service/routes.hpp"
#include "backend/service/server.hpp"
#include "backend/support/json.hpp"
#include "http/http_client.hpp"
#include "support/fixtures.hpp"

namespace plyv::testing {

// Sets environment variables for its lifetime and puts the previous values back.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // Copying is forbidden because each copy would restore the saved values when it ends, possibly
    // while another still relies on the changed ones.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the value found at the first call for a name is saved. TestService clears
        // PLYV_APP_ROOT and then sets it, and the destructor still brings back the value from
        // before both calls. A null saved value means the variable was not set and is unset again.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable the service reads, cleared so the machine's environment cannot leak in.
inline const std::vector<std::string>& service_variables() {
    static const std::vector<std::string> names = {
        "PLYV_APP_ROOT", "PLYV_PROFILES", "PLYV_USER_PROFILES", "PLYV_BAMBU_PROFILES", "PLYV_RULES", "PLYV_TMP",
        "PLYV_FAILED_TMP", "PLYV_FEEDBACK", "PLYV_FRONTEND_DIST", "MAX_UPLOAD_MB", "CLEANUP_TEMP_AFTER_SECONDS",
        "CLEANUP_FAILED_TEMP_AFTER_SECONDS", "RETAIN_FAILED_FILES", "PLYV_DESKTOP", "PLYV_LOCAL_APP", "PLYV_LOCALE",
        "RULES_READONLY", "DOMAINHOST", "MAX_ZIP_ENTRY_MB", "MAX_ZIP_TOTAL_MB", "MAX_CONCURRENT_CONVERSIONS",
        "RATE_LIMIT_REQUESTS", "RATE_LIMIT_WINDOW_S", "GA_MEASUREMENT_ID", "CF_BEACON_TOKEN", "TRUSTED_PROXIES",
        "MAX_WORK_MB", "CONVERSION_WAIT_SECONDS", "MAX_CONNECTIONS", "MAX_CONNECTIONS_PER_CLIENT", "MAX_UPLOADS",
        "MAX_UPLOADS_PER_CLIENT", "UPLOAD_STALL_SECONDS", "HEAD_TIMEOUT_SECONDS", "PLYV_SPOOL", "PLYV_REDIS_URL",
        "PLYV_SHARED_OUTPUTS", "PLYV_METRICS", "CORS_ORIGINS", "ALLOWED_HOSTS", "PLYV_RULES_TOKEN",
        "DELETE_AFTER_DOWNLOAD"};
    return names;
}

// With PLYV_ANSWER_LOG naming a file, every answer a TestService gets is appended to it as one JSON line, for
// scripts/check-openapi.py to hold against data/openapi.json.
inline HttpResponse recorded(const std::string& method, const std::string& target, HttpResponse response) {
    const char* log = std::getenv("PLYV_ANSWER_LOG");
    if (!log || !*log) return response;
    json::Value line = json::Value::object();
    line["method"] = method;
    line["target"] = target;
    line["status"] = response.status;
    json::Value headers = json::Value::object();
    for (const auto& [name, value] : response.headers) headers[name] = value;
    line["headers"] = std::move(headers);
    const bool is_json = response.header("Content-Type").value_or("").rfind("application/json", 0) == 0;
    line["body"] = is_json ? response.body : std::string();
    try {
        const std::string text = json::write_compact(line) + "\n";
        // Clients on several threads (the concurrency tests) append whole lines, one at a time.
        static std::mutex append;
        std::lock_guard lock(append);
        std::ofstream(log, std::ios::app) << text;
    } catch (const std::exception&) {
        // a target that is not UTF-8 (tests of malformed requests): nothing to hold against the document
    }
    return response;
}

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A running service rooted in a fresh folder (APP_ROOT); the front end only when the test writes one
// and points PLYV_FRONTEND_DIST at it.
class TestService {
public:
    // host: the address it listens on (a loopback one unless a test needs a server other machines reach).
    explicit TestService(const EnvList& env = {}, service::RouteHook routes = {}, std::string host = "127.0.0.1") {
        for (const auto& name : service_variables()) env_.set(name, std::nullopt);
        env_.set("PLYV_APP_ROOT", root_.path().string());
        env_.set("PLYV_FRONTEND_DIST", (root_.path() / "no-frontend").string());
        for (const auto& [name, value] : env) env_.set(name, value);
        service::ServerOptions options;
        options.port = 0;
        options.host = std::move(host);
        server_ = std::make_unique<service::Server>(options, std::move(routes));
        server_->start_background();
    }
    ~TestService() {
        server_->stop();
        server_->join();
    }

    std::uint16_t port() const { return server_->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    const fs::path& root() const { return root_.path(); }
    service::Server& server() { return *server_; }

    HttpResponse get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return recorded("GET", target, http_get(port(), target, with_host(headers)));
    }
    HttpResponse request(const std::string& method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         const std::string& body = {}) {
        return recorded(method, target, http_request(port(), method, target, with_host(headers), body));
    }

private:
    // A Host header given by the test is kept, so a test can send a foreign one; otherwise the
    // real address and port are put first. The name is compared exactly, so "host" in lower case
    // does not count as given.
    std::vector<std::pair<std::string, std::string>> with_host(std::vector<std::pair<std::string, std::string>> h) const {
        for (const auto& [k, v] : h) {
            if (k == "Host") return h;
        }
        h.insert(h.begin(), {"Host", host()});
        return h;
    }

    // Members are destroyed in reverse order: the server first, then the environment is restored,
    // and the folder goes last. Reordering them would take the folder or the variables away from a
    // server object that still exists.
    TempDir root_;
    ScopedEnv env_;
    std::unique_ptr<service::Server> server_;
};

}  // namespace plyv::testing

// Helpers of the endpoint tests: a service on the bundled profiles, form posts, JSON answers, folder contents.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/service/limits.hpp"
#include "backend/service/routes.hpp"
#include "backend/service/server.hpp"
#include "backend/support/json.hpp"
#include "http/test_server.hpp"

namespace plyv::testing {

// The bundled reference profiles, the shipped Bambu profiles and a rate limit that tests never reach.
inline EnvList bundled_env(EnvList extra = {}) {
    EnvList env{{"PLYV_PROFILES", (source_dir() / "profiles").string()},
                {"PLYV_BAMBU_PROFILES", (source_dir() / "bambu_profiles").string()},
                {"RATE_LIMIT_REQUESTS", "100000"}};
    for (auto& e : extra) env.push_back(std::move(e));
    return env;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A multipart post with a file part named "file" (left out when filename is empty) and text fields.
inline HttpResponse post_upload(TestService& svc, const std::string& path, const std::string& filename,
                                const std::string& bytes, const Fields& fields = {}) {
    MultipartBody form;
    for (const auto& [name, value] : fields) form.field(name, value);
    if (!filename.empty()) form.file("file", filename, bytes);
    return svc.request("POST", path, {{"Content-Type", form.content_type()}}, form.finish());
}

inline HttpResponse post_fixture(TestService& svc, const std::string& path, const std::string& relative,
                                 const Fields& fields = {}) {
    const fs::path file = fixture(relative);
    return post_upload(svc, path, file.filename().string(), read_file(file), fields);
}

inline HttpResponse post_json(TestService& svc, const std::string& method, const std::string& path,
                              const json::Value& body) {
    return svc.request(method, path, {{"Content-Type", "application/json"}}, json::write_compact(body));
}

inline json::Value body_json(const HttpResponse& r) { return json::parse(r.body); }

inline std::string detail_of(const HttpResponse& r) {
    json::Value body = json::parse(r.body);
    return body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>() : r.body;
}

// Names of a folder's entries, sorted; none when it does not exist.
inline std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A route, POST /t/hold, that takes a conversion slot and keeps it until released: what the tests of waiting
// and busy refusals put in front of the request they watch. Give routes() to the TestService, then hold().
class SlotHolder {
public:
    service::RouteHook routes() {
        return [this](service::Router& router, service::Service& service) {
            router.add_async("POST", "/t/hold", [this, &service](service::RequestPtr) -> asio::awaitable<service::Response> {
                service::SlotPermit permit = co_await service.slots.conversion_slot();
                holding_ = true;
                auto wait = [released = released_] { released.wait(); };
                co_await service::run_blocking(service.workers, std::move(wait));
                co_return service::Response::text("held", "text/plain");
            });
        };
    }
    // Returns once the slot is taken; false when it never was.
    bool hold(TestService& svc) {
        holder_ = std::async(std::launch::async, [&svc] { return svc.request("POST", "/t/hold"); });
        for (int i = 0; i < 500 && !holding_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return holding_;
    }
    // Lets the slot go; the held request's status.
    int release() {
        release_.set_value();
        return holder_.get().status;
    }

private:
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> holding_{false};
    std::future<HttpResponse> holder_;
};

}  // namespace plyv::testing

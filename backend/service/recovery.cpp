// Start-up clean-up: nothing of a killed run stays on disk except the jobs a client may still download.
#include "backend/service/recovery.hpp"

#include <system_error>

#include "backend/support/log.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {

namespace fs = std::filesystem;

bool is_interrupted_rule_write(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 5 && name.front() == '.' && text::ends_with(name, ".tmp");
}

void clean_after_restart(const ServiceSettings& settings, JobRegistry& jobs) {
    std::size_t recovered = jobs.recover(wall_seconds());
    if (recovered > 0) log::info("plyv", "startup: " + std::to_string(recovered) + " finished job(s) available again");
    std::error_code ec;
    // Bodies of requests that never finished arriving, or whose request never ended.
    for (fs::directory_iterator it(settings.spool_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        fs::remove_all(it->path(), entry_ec);
    }
    ec.clear();
    for (fs::directory_iterator it(settings.rules_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code file_ec;
        if (it->is_regular_file(file_ec) && is_interrupted_rule_write(it->path())) {
            fs::remove(it->path(), file_ec);
            log::info("plyv", "startup: removed interrupted rule write " + it->path().filename().string());
        }
    }
}

}  // namespace plyv::service

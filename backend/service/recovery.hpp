// What a killed run leaves behind, taken back or removed before the service accepts requests.
#pragma once

#include "backend/service/jobs.hpp"
#include "backend/service/settings.hpp"

namespace plyv::service {

// Finished jobs registered again; unfinished work directories, spooled bodies and half-written rule files removed.
void clean_after_restart(const ServiceSettings& settings, JobRegistry& jobs);

// ".<name>.<id>.tmp" in the rules folder: the temporary of a rule write that never reached its rename.
bool is_interrupted_rule_write(const std::filesystem::path& path);

}  // namespace plyv::service

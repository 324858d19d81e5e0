// Rule endpoints: list, read, write and delete the YAML rule files, and a dry run against an uploaded project.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "backend/project/profile_loader.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/service/endpoints/endpoints.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/rule_writes.hpp"
#include "backend/service/safe_io.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/yaml.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// Longer names would pass the file system's limit on a file name once ".yaml" and a write's temporary
// prefix and suffix are added.
constexpr std::size_t MAX_RULE_NAME = 120;

bool valid_rule_name(std::string_view name) {
    const std::string trimmed = text::trim(name);
    // A leading dot makes a hidden file and collides with the temporaries of a write (".<name>.<id>.tmp").
    if (trimmed.empty() || trimmed.front() == '.' || name.size() > MAX_RULE_NAME) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                        c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// RULES_DIR/<name trimmed, spaces as "_">.yaml; the editing endpoints address ".yaml" files only.
fs::path rule_filename(const Service& service, std::string_view name) {
    if (!valid_rule_name(name)) throw HttpError(RefusalKind::bad_input, "rule-name-invalid");
    return service.settings.rules_dir / (text::replace_all(text::trim(name), " ", "_") + ".yaml");
}

void require_rules_writable(const Service& service, const Request& request) {
    if (service.settings.rules_readonly) throw HttpError(RefusalKind::forbidden, "rules-readonly");
    authorize_rule_write({.token = service.settings.rules_token,
                          .desktop = service.settings.desktop_mode,
                          .loopback = service.loopback_listener},
                         request);
}

rules::RuleDefinition parse_rule_yaml(const std::string& yaml_text) {
    yaml::Node document;
    try {
        document = yaml::load(yaml_text);
    } catch (const yaml::ParseError& e) {
        throw rules::RuleLoadError(std::string("invalid YAML: ") + e.what());
    }
    if (!document.is_map()) throw rules::RuleLoadError("top-level must be a mapping");
    try {
        return rules::parse_rule_mapping(document);
    } catch (const rules::ValidationError& e) {
        throw rules::RuleLoadError(e.what());
    }
}

// The posted rule, or 400 with the reason it is not one.
rules::RuleDefinition posted_rule(const std::string& yaml_text) {
    try {
        return parse_rule_yaml(yaml_text);
    } catch (const rules::RuleLoadError& e) {
        throw rules::RuleLoadError(e.params["detail"].get<std::string>(), RefusalKind::bad_input);  // the poster's to fix
    }
}

// Writes beside the target and renames over it, so that a crash mid-write never leaves half a rule
// for the next conversion to load. Line feeds become the platform's line ends.
void write_rule_file(const fs::path& target, const std::string& yaml_text) {
#ifdef _WIN32
    const std::string bytes = text::replace_all(yaml_text, "\n", "\r\n");
#else
    const std::string& bytes = yaml_text;
#endif
    // Not a *.yaml name, so a rule listing never loads it.
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + new_job_id() + ".tmp");
    try {
        {
            // Binary mode, because bytes already holds the platform's line ends and a text stream
            // on Windows would convert them again.
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            // Setting the mask on a stream that failed to open throws at once, so a failed open
            // and a failed write both end in the catch block below.
            out.exceptions(std::ios::failbit | std::ios::badbit);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.flush();
        }
#ifndef _WIN32
        // The data must reach the disk before the rename does.
        if (int fd = ::open(temp.c_str(), O_RDONLY); fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
#endif
        // The stream was closed at the end of its block, before this rename. Both names lie in one
        // directory, so the new file replaces the old without a copy between file systems.
        fs::rename(temp, target);
    } catch (...) {
        // The error_code overload keeps a failed cleanup from throwing and hiding the exception
        // that is passed on.
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

// Pairs of CR and LF are collapsed before lone CRs; the other order would turn "a\r\nb" into two
// line feeds.
std::string read_rule_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot read rule file", path, std::make_error_code(std::errc::io_error));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = utf8::decode_strict(ss.str());
    // Universal line ends, as a text-mode read gives them.
    return text::replace_all(text::replace_all(text, "\r\n", "\n"), "\r", "\n");
}

std::string file_key(const rules::RuleDefinition& rule) {
    if (rule.source_path) return fs::path(*rule.source_path).stem().string();
    return text::replace_all(text::trim(rule.name), " ", "_");
}

}  // namespace

Response api_list_rules(const Service& service, const Request&) {
    std::vector<rules::RuleDefinition> rules;
    try {
        rules = rules::load_rules(service.settings.rules_dir);
    } catch (const rules::RuleLoadError&) {
        throw;  // server data: the message names the file to fix
    }
    json::Value out = json::Value::array();
    // File names only: no server path leaves the service.
    for (const auto& rule : rules) {
        json::Value item = json::Value::object();
        item["name"] = rule.name;
        item["file_key"] = file_key(rule);
        item["description"] = rule.description;
        item["enabled"] = rule.enabled;
        item["priority"] = rule.priority;
        item["match"] = to_json(rule.match);
        item["overrides"] = rule.overrides;
        item["source_path"] = rule.source_path ? json::Value(fs::path(*rule.source_path).filename().string()) : json::Value();
        out.push_back(std::move(item));
    }
    return Response::json(out);
}

Response api_get_rule(const Service& service, const Request& request) {
    const std::string& name = request.param("name");
    const fs::path path = rule_filename(service, name);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw HttpError(RefusalKind::not_found, "rule-not-found");
    json::Value body = json::Value::object();
    body["name"] = name;
    body["yaml_text"] = read_rule_text(path);
    return Response::json(body);
}

Response api_put_rule(const Service& service, const Request& request) {
    require_rules_writable(service, request);
    const std::string yaml_text = required_json_text(json_body(request), "yaml_text");
    const std::string& name = request.param("name");
    const rules::RuleDefinition rule = posted_rule(yaml_text);
    if (text::trim(rule.name) != text::trim(name)) {
        throw HttpError(RefusalKind::bad_input, "rule-name-mismatch", json::Value{{"rule", rule.name}, {"name", std::string(name)}});
    }
    const fs::path path = rule_filename(service, name);
    write_rule_file(path, yaml_text);
    json::Value body = json::Value::object();
    body["status"] = "ok";
    body["path"] = path.filename().string();
    return Response::json(body);
}

Response api_create_rule(const Service& service, const Request& request) {
    require_rules_writable(service, request);
    const std::string yaml_text = required_json_text(json_body(request), "yaml_text");
    const rules::RuleDefinition rule = posted_rule(yaml_text);
    const fs::path path = rule_filename(service, rule.name);
    std::error_code ec;
    if (fs::exists(path, ec)) throw HttpError(RefusalKind::conflict, "rule-exists");
    write_rule_file(path, yaml_text);
    json::Value body = json::Value::object();
    body["status"] = "ok";
    body["name"] = rule.name;
    body["path"] = path.filename().string();
    return Response::json(body);
}

Response api_delete_rule(const Service& service, const Request& request) {
    require_rules_writable(service, request);
    const fs::path path = rule_filename(service, request.param("name"));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw HttpError(RefusalKind::not_found, "rule-not-found");
    fs::remove(path);
    json::Value body = json::Value::object();
    body["status"] = "deleted";
    return Response::json(body);
}

namespace {

// Which rules an uploaded project's filaments match, without converting it. Blocking throughout.
Response matches_for_upload(Service& service, const Request& request, const FilePart& file) {
    const std::string filename = sanitize_upload_filename(file.filename);

    rules::FilamentContext context;
    {
        const WorkArea::Reservation space = detail::reserve_work_space(service, request, 1);
        const fs::path dir = service.jobs.create_workdir("match-" + new_job_id());
        detail::WorkdirGuard cleanup(dir);
        const fs::path source = dir / filename;
        detail::save_checked_upload(service, file, source);
        context = rules::FilamentContext::from_settings(project::read_project_settings(source.string()));
    }

    std::vector<rules::RuleDefinition> rules;
    try {
        rules = rules::load_rules(service.settings.rules_dir);
    } catch (const rules::RuleLoadError&) {
        throw;  // like the rule list: server data, the message names the file to fix
    }
    json::Value matches = json::Value::array();
    for (const auto& match : rules::find_matches(rules, context)) {
        json::Value m = json::Value::object();
        m["rule_name"] = match.rule->name;
        m["priority"] = match.rule->priority;
        m["evidence"] = match.evidence;
        m["overrides"] = match.rule->overrides;
        m["slots"] = matched_slots(*match.rule, context);  // the filaments whose values it tunes
        matches.push_back(std::move(m));
    }
    json::Value ctx = json::Value::object();
    ctx["settings_ids"] = context.settings_ids;
    ctx["vendors"] = context.vendors;
    ctx["types"] = context.types;
    ctx["base_profile"] = context.base_profile;
    json::Value body = json::Value::object();
    body["context"] = std::move(ctx);
    body["matches"] = std::move(matches);
    return Response::json(body);
}

}  // namespace

asio::awaitable<Response> api_test_match(Service& service, RequestPtr request) {
    return detail::answer_upload_off_loop(service, std::move(request), matches_for_upload);
}

}  // namespace plyv::service

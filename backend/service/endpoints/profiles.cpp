// Profile endpoints: the reference profile lists and the suggestion of a profile for an uploaded project.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/filament_usage.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/project/project_facts.hpp"
#include "backend/service/endpoints/endpoints.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/safe_io.hpp"
#include "backend/service/telemetry.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

json::Value element_or_null(const json::Value& list, std::size_t i) { return i < list.size() ? list[i] : json::Value(); }

// A missing key and a stored null both come back as null, so callers can put the result straight
// into a JSON body.
json::Value value_or_null(const SettingsMap& settings, std::string_view key) {
    const json::Value* v = json::find(settings, key);
    return v ? *v : json::Value();
}

// A per-filament list; a value of another kind counts as no list.
json::Value list_or_empty(const SettingsMap& settings, std::string_view key) {
    const json::Value* v = json::find(settings, key);
    // With a plain string under filament_type, for example, the result is an empty array, and
    // element_or_null then gives null for every filament instead of indexing into text.
    return v && v->is_array() ? *v : json::Value::array();
}

// The first nozzle's diameter in mm, or null when the project does not say.
json::Value first_nozzle(const SettingsMap& settings) {
    const json::Value* nozzles = json::find(settings, "nozzle_diameter");
    if (!nozzles) return nullptr;
    // The setting may be a list or a single value, and an empty list counts as null. The
    // conditional yields a temporary copy, which the const reference keeps alive to the end of the
    // function.
    const json::Value& first = nozzles->is_array() ? (nozzles->empty() ? json::Value() : (*nozzles)[0]) : *nozzles;
    // Going through the text form lets the number 0.4 and the string "0.4" give the same result.
    // Zero, negative and unparsable values fall through to null.
    if (auto mm = text::parse_real(json::text_form(first)); mm && *mm > 0) return *mm;
    return nullptr;
}

// What the model prints with, for the page's slot map: the used filaments (physical, 1-based), each one's share,
// the pairs that print at one height somewhere, and the most that print at once. `known` false: nothing is known.
json::Value usage_facts(const project::SourceProject& project, const SettingsMap& settings, std::size_t filaments) {
    json::Value out = json::Value::object();
    out["known"] = false;
    // With fewer than two filaments no pair can print together, so the project is not read for
    // usage at all.
    if (filaments < 2) return out;
    project::FilamentUsage usage;
    try {
        // A failure here costs only this part of the answer: it is logged, "known" stays false and
        // the suggestion goes on.
        usage = project::filament_usage(project);
    } catch (const std::exception& e) {
        log::warning("plyv", std::string("filament usage not read: ") + e.what());
        return out;
    }
    if (!usage.known) return out;
    const int physical = static_cast<int>(filaments);
    const auto mixed = project::mixed_components(settings);
    // Numbers above the physical count stand for mixed filaments and resolve to their components.
    // With 4 physical filaments, 5 gives mixed[0] and 6 gives mixed[1]; a number past the end of
    // that list gives an empty set. Zero and negative numbers come back unchanged, so callers must
    // range-check each result.
    const auto physical_of = [&](int number) {
        if (number <= physical) return std::set<int>{number};
        const auto k = static_cast<std::size_t>(number - physical - 1);
        return k < mixed.size() ? mixed[k] : std::set<int>{};
    };
    std::set<int> used;
    for (int number : usage.used()) {
        for (int p : physical_of(number)) if (p >= 1 && p <= physical) used.insert(p);
    }
    std::map<int, double> shares;
    double total = 0.0;
    for (const auto& [number, share] : usage.shares()) {
        const auto parts = physical_of(number);
        // A mixed filament's share is split evenly among its components. With 4 physical
        // filaments, shares of 6 for filament 1 and 4 for filament 5 made of {1, 2}, filament 1
        // gets 6 + 2 = 8 and filament 2 gets 2; over the total of 10 that is 0.8 and 0.2. An empty
        // set skips the loop, so nothing is divided by zero.
        for (int p : parts) if (p >= 1 && p <= physical) shares[p] += share / static_cast<double>(parts.size());
        // The whole share is added even when some or all of its parts were dropped above, in which
        // case the reported fractions add up to less than 1.
        total += share;
    }
    json::Value used_list = json::Value::array();
    for (int p : used) used_list.push_back(p);
    json::Value share_map = json::Value::object();
    // JSON keys are strings, hence the conversion. A used filament without a share reads as 0, and
    // a total of zero gives 0.0 instead of a division by zero.
    for (int p : used) share_map[std::to_string(p)] = total > 0 ? shares[p] / total : 0.0;
    json::Value together = json::Value::array();
    for (auto a = used.begin(); a != used.end(); ++a) {
        // Starting after a gives each pair once, lower number first: {1, 2, 4} tries (1, 2), (1,
        // 4) and (2, 4).
        for (auto b = std::next(a); b != used.end(); ++b) {
            // One plate on which the two print together is enough to list the pair.
            const bool both = std::any_of(usage.plates.begin(), usage.plates.end(), [&](const auto& plate) {
                return project::print_together(plate, *a, *b, physical, mixed);
            });
            if (!both) continue;
            json::Value pair = json::Value::array();
            pair.push_back(*a);
            pair.push_back(*b);
            together.push_back(std::move(pair));
        }
    }
    int most = 0;
    for (const auto& crowded : project::crowded_plates(usage, 0, physical, mixed)) most = std::max(most, crowded.most);
    // Set only once everything has been worked out; each earlier return hands back an object
    // holding nothing but "known": false.
    out["known"] = true;
    out["used"] = std::move(used_list);
    out["shares"] = std::move(share_map);
    out["together"] = std::move(together);
    out["most_at_once"] = most;
    return out;
}

// For the log line only; the JSON body keeps real nulls.
std::string shown(const json::Value& value) { return value.is_null() ? "None" : json::text_form(value); }

// Each source filament with its type, vendor and colour (null where those lists are shorter).
json::Value filament_list(const SettingsMap& settings) {
    const json::Value ids = list_or_empty(settings, "filament_settings_id");
    const json::Value types = list_or_empty(settings, "filament_type");
    const json::Value vendors = list_or_empty(settings, "filament_vendor");
    const json::Value colours = list_or_empty(settings, "filament_colour");
    json::Value filaments = json::Value::array();
    // The settings ids decide how many filaments are listed: without them the list is empty, and
    // surplus entries in the other lists are ignored.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        json::Value f = json::Value::object();
        // Counted from 0, unlike the filament numbers in usage_facts: index 0 here is filament 1
        // there.
        f["index"] = i;
        f["settings_id"] = ids[i];
        f["filament_type"] = element_or_null(types, i);
        f["vendor"] = element_or_null(vendors, i);
        f["colour"] = element_or_null(colours, i);
        filaments.push_back(std::move(f));
    }
    return filaments;
}

// Which slicer made the project, when it is neither a converted one nor a Bambu one.
json::Value source_slicer(const project::ProjectFacts& facts, const project::DetectedSlicer& detected) {
    const std::string printer = facts.printer_model.value_or("");
    // The order of these checks matters: a converted project gives null even if a slicer was
    // detected, and a detected slicer wins over a Bambu Lab printer model.
    if (facts.already_converted) return nullptr;
    if (detected) return *detected;
    if (text::starts_with(text::lower(printer), "bambu lab")) return nullptr;
    // With no slicer detected, the printer model stands in for the slicer's name.
    return printer.empty() ? "Unknown slicer" : printer;
}

}  // namespace

Response api_list_profiles(const Service& service, const Request&) {
    json::Value out = json::Value::array();
    for (const auto& profile :
         profiles::list_profiles(service.settings.profiles_dir.string(), service.settings.user_profiles_dir.string())) {
        json::Value item = to_json(profile);
        // Must follow to_json, so that the id replaces any path written there.
        item["path"] = profile.id;
        out.push_back(std::move(item));
    }
    return Response::json(out);
}

Response api_list_bambu_profiles(const Service& service, const Request&) {
    json::Value out = json::Value::array();
    for (const auto& profile : profiles::list_profiles(service.settings.bambu_profiles_dir.string())) {
        std::string name;
        // How many nozzles the printer has and how wide the first is: what the Bambu tab compares with the project.
        std::size_t nozzle_count = 1;
        json::Value nozzle;
        // An unreadable profile is still listed. Whatever was not read before the failure keeps
        // its default: the display name, one nozzle and a null diameter.
        try {
            const auto settings = profiles::profile_settings(profile.path);
            if (const json::Value* model = json::find(*settings, "printer_model"); model && !model->is_null()) {
                name = json::text_form(*model);
            }
            nozzle = first_nozzle(*settings);
            // A size of 0 keeps the default of one nozzle.
            if (const std::size_t n = json::list_size(*settings, "nozzle_diameter"); n > 0) nozzle_count = n;
        } catch (const std::exception&) {
            log::warning("plyv", "could not read printer_model from " + profile.path);
        }
        json::Value item = json::Value::object();
        item["id"] = profile.id;
        item["name"] = name.empty() ? profile.display_name : name;
        item["nozzles"] = nozzle_count;
        item["nozzle_diameter"] = nozzle;
        out.push_back(std::move(item));
    }
    return Response::json(out);
}

namespace {

// The suggestion for one upload, kept under a token for the conversion that follows. Blocking throughout.
Response suggest_for_upload(Service& service, const Request& request, const FilePart& file) {
    std::string filename;
    try {
        // Checked before any space is reserved or directory created, so a refused name has nothing
        // to clean up.
        filename = sanitize_upload_filename(file.filename);
    } catch (const HttpError&) {
        telemetry::upload_errors_counter().add(1, {{"reason", "bad_extension"}});
        throw;
    }

    // Held until the function returns; one copy is enough because the upload is the only large
    // file written here.
    const WorkArea::Reservation space = detail::reserve_work_space(service, request, 1);
    const std::string job_id = new_job_id();
    const fs::path workdir = service.jobs.create_workdir(job_id);
    const fs::path source = workdir / filename;
    // The guard is created only after the save, because a refused save removes the work directory
    // itself.
    detail::save_checked_upload(service, file, source);
    detail::WorkdirGuard cleanup(workdir);

    std::shared_ptr<const project::SourceProject> project;
    try {
        project = std::make_shared<const project::SourceProject>(source.string());
        // Called for its exceptions: a project that cannot be read fails inside this try, where
        // the failure is counted and kept. The result is fetched again below.
        project->settings();
    } catch (const project::ProfileLoadError& e) {
        telemetry::upload_errors_counter().add(1, {{"reason", "unrecognised_file"}});
        // Has to come before the rethrow, since unwinding runs the guard, which removes the work
        // directory.
        service.jobs.retain_failed_workdir(FailedWork{job_id, workdir, "/api/suggest-profile", filename, "", e.what(),
                                                      detail::error_type_name(e), json::Value::object()});
        throw;
    }
    const auto& [settings, detected] = project->settings();
    const project::ProjectFacts facts = project::facts_of(settings, project->names());

    auto profiles = profiles::list_profiles(service.settings.profiles_dir.string(), service.settings.user_profiles_dir.string());
    auto suggested = profiles::suggest_profile(profiles, settings);
    // The guard is still active here, so the upload is removed along with this refusal.
    if (!suggested) throw HttpError(RefusalKind::not_found, "no-profiles");

    const std::string printer = facts.printer_model.value_or("");
    const json::Value layer_height = value_or_null(settings, "layer_height");
    const json::Value print_settings_id = value_or_null(settings, "print_settings_id");
    // The temporary strings behind the c_str() calls live until the end of this full expression,
    // so they outlast the formatting.
    log::info("plyv", text::printf("SUGGEST  file=%s  layer_height=%s  print_settings_id=%s  printer=%s  "
                                   "already_converted=%s  filaments=%zu  painted=%s  -> %s",
                                   filename.c_str(), shown(layer_height).c_str(), shown(print_settings_id).c_str(),
                                   printer.c_str(), facts.already_converted ? "True" : "False", facts.filament_count,
                                   facts.painted ? "True" : "False", suggested->display_name.c_str()));

    json::Value body = json::Value::object();
    body["profile_id"] = suggested->id;
    body["display_name"] = suggested->display_name;
    body["source_printer"] = printer;
    body["already_converted"] = facts.already_converted;
    body["filaments"] = filament_list(settings);
    body["is_painted_model"] = facts.painted;
    body["filament_usage"] = usage_facts(*project, settings, facts.filament_count);
    body["is_multiplate"] = project::is_multiplate(project::model_text(*project));
    body["is_oversized"] = facts.oversized;
    body["is_colour_mixed"] = facts.colour_mixed;
    body["source_slicer"] = source_slicer(facts, detected);
    // The first nozzle's diameter, for the Bambu tab to preselect a target with the same nozzle.
    body["nozzle_diameter"] = first_nozzle(settings);
    json::Value matched_on = json::Value::object();
    matched_on["layer_height"] = layer_height;
    matched_on["print_settings_id"] = print_settings_id;
    body["matched_on"] = std::move(matched_on);
    // The conversion that follows names this token instead of sending the file a second time.
    cleanup.keep();
    // The guard has let go by now, so the upload outlives this request; an exception before that
    // point would have removed it.
    if (service.shared_outputs) {
        // Behind a balancer the conversion may reach another server: the kept upload goes where all can read it.
        try {
            // A failed publish does not fail the request, because the token still works on the
            // server that holds the work directory.
            service.shared_outputs->publish(job_id, source);
        } catch (const std::exception& e) {
            log::warning("plyv", "kept upload " + job_id + " stays on this server: " + e.what());
        }
    }
    // The token is the job id under which the work directory was created.
    body["upload_token"] = job_id;
    return Response::json(body);
}

}  // namespace

asio::awaitable<Response> api_suggest_profile(Service& service, RequestPtr request) {
    // suggest_for_upload blocks, so it is handed over as a plain function to run on a worker once
    // the form is parsed.
    return detail::answer_upload_off_loop(service, std::move(request), suggest_for_upload);
}

}  // namespace plyv::service

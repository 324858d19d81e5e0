// Profile endpoints: the reference profile lists and the suggestion of a profile for an uploaded project.
#include <algorithm>
#include <optional>

#include "backend/converter/converter.hpp"
#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/service/endpoints/endpoints.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/safe_io.hpp"
#include "backend/service/telemetry.hpp"
#include "backend/support/log.hpp"
#include "backend/support/regex.hpp"
#include "backend/support/text.hpp"
#include "backend/support/utf8.hpp"
#include "backend/support/zip.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// Build items further apart than this lie on several plates (the pipeline's own threshold).
constexpr double MULTIPLATE_SPAN_MM = 400.0;
// A source bed wider or deeper than this does not fit the U1.
constexpr double OVERSIZED_SPAN_MM = 270.0;

// Largest minus smallest, 0 for none.
double spread(const std::vector<double>& values) {
    if (values.empty()) return 0.0;
    auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return *hi - *lo;
}

const json::Value* member(const SettingsMap& settings, const char* key) {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &*it;
}

// A per-filament list; a value of another kind counts as no list.
const json::Value& list_of(const SettingsMap& settings, const char* key) {
    static const json::Value empty = json::Value::array();
    const json::Value* v = member(settings, key);
    return v && v->is_array() ? *v : empty;
}

json::Value element_or_null(const json::Value& list, std::size_t i) { return i < list.size() ? list[i] : json::Value(); }

json::Value value_or_null(const SettingsMap& settings, const char* key) {
    const json::Value* v = member(settings, key);
    return v ? *v : json::Value();
}

// The first nozzle's diameter in mm, or null when the project does not say.
json::Value first_nozzle(const SettingsMap& settings) {
    const json::Value* nozzles = member(settings, "nozzle_diameter");
    if (!nozzles) return nullptr;
    const json::Value& first = nozzles->is_array() ? (nozzles->empty() ? json::Value() : (*nozzles)[0]) : *nozzles;
    if (auto mm = text::parse_real(json::text_form(first)); mm && *mm > 0) return *mm;
    return nullptr;
}

std::string shown(const json::Value& value) { return value.is_null() ? "None" : json::text_form(value); }

}  // namespace

namespace detail {

bool is_multiplate(std::string_view model_text) {
    static const re::Regex transform(R"re(transform="([^"]*)")re");
    std::vector<double> xs, ys;
    for (const auto& m : transform.find_all(model_text)) {
        auto parts = text::split_ws(m.group(1));
        if (parts.size() != 12) continue;
        auto x = text::parse_real(parts[9]);
        auto y = text::parse_real(parts[10]);
        // A translation that is not a number tells nothing about where the item is.
        if (!x || !y) continue;
        xs.push_back(*x);
        ys.push_back(*y);
    }
    return !xs.empty() && (spread(xs) > MULTIPLATE_SPAN_MM || spread(ys) > MULTIPLATE_SPAN_MM);
}

bool is_oversized(const SettingsMap& settings) {
    json::Value points = list_of(settings, "printable_area");
    if (points.empty()) points = json::Value::array({"0x0"});
    std::vector<double> xs, ys;
    for (const auto& point : points) {
        if (!point.is_string()) continue;
        const std::string& text = point.get_ref<const std::string&>();
        auto cut = text.find('x');
        if (cut == std::string::npos) continue;  // not a point: treated as absent
        auto x = text::parse_real(std::string_view(text).substr(0, cut));
        auto y = text::parse_real(std::string_view(text).substr(cut + 1));
        if (!x || !y) continue;
        xs.push_back(*x);
        ys.push_back(*y);
    }
    return spread(xs) > OVERSIZED_SPAN_MM || spread(ys) > OVERSIZED_SPAN_MM;
}

}  // namespace detail

Response api_list_profiles(const Service& service, const Request&) {
    json::Value out = json::Value::array();
    for (const auto& profile :
         list_profiles(service.settings.profiles_dir.string(), service.settings.user_profiles_dir.string())) {
        json::Value item = to_json(profile);
        item["path"] = profile.id;
        out.push_back(std::move(item));
    }
    return Response::json(out);
}

Response api_list_bambu_profiles(const Service& service, const Request&) {
    json::Value out = json::Value::array();
    for (const auto& profile : list_profiles(service.settings.bambu_profiles_dir.string())) {
        std::string name;
        // How many nozzles the printer has and how wide the first is: what the Bambu tab compares with the project.
        std::size_t nozzle_count = 1;
        json::Value nozzle;
        try {
            SettingsMap settings = read_project_settings(profile.path);
            if (const json::Value* model = member(settings, "printer_model"); model && !model->is_null()) {
                name = json::text_form(*model);
            }
            nozzle = first_nozzle(settings);
            if (const json::Value& list = list_of(settings, "nozzle_diameter"); !list.empty()) nozzle_count = list.size();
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

asio::awaitable<Response> api_suggest_profile(Service& service, RequestPtr request) {
    const Form form = co_await detail::parse_form_off_loop(service, request);
    const FilePart& file = form.required_file("file");
    std::string filename;
    try {
        filename = sanitize_upload_filename(file.filename);
    } catch (const HttpError&) {
        telemetry::upload_errors_counter().add(1, {{"reason", "bad_extension"}});
        throw;
    }

    const WorkArea::Reservation space = detail::reserve_work_space(service, *request, 1);
    const std::string job_id = new_job_id();
    const fs::path workdir = service.jobs.create_workdir(job_id);
    const fs::path source = workdir / filename;
    co_await detail::save_checked_upload_off_loop(service, file, source);
    detail::WorkdirGuard cleanup(workdir);

    SettingsMap settings;
    DetectedSlicer detected;
    try {
        std::tie(settings, detected) = read_source_settings(source.string());
    } catch (const ProfileLoadError& e) {
        telemetry::upload_errors_counter().add(1, {{"reason", "unrecognised_file"}});
        service.jobs.retain_failed_workdir(FailedWork{job_id, workdir, "/api/suggest-profile", filename, "", e.what(),
                                                      detail::error_type_name(e), json::Value::object()});
        throw HttpError(400, e.what());
    }

    std::vector<std::string> names;
    std::string model_text;
    {
        zip::Reader archive(source.string());
        names = archive.names();
        if (auto model = archive.read_if_present(MODEL_3D)) model_text = utf8::decode_lossy(*model);
    }

    auto profiles = list_profiles(service.settings.profiles_dir.string(), service.settings.user_profiles_dir.string());
    auto suggested = suggest_profile(profiles, settings);
    if (!suggested) throw HttpError(404, "no profiles available");

    std::string printer;
    if (const json::Value* model = member(settings, "printer_model"); model && !model->is_null()) {
        printer = json::text_form(*model);
    }
    const bool already_converted = text::contains(text::lower(printer), "snapmaker");

    const json::Value& ids = list_of(settings, "filament_settings_id");
    const json::Value& types = list_of(settings, "filament_type");
    const json::Value& vendors = list_of(settings, "filament_vendor");
    const json::Value& colours = list_of(settings, "filament_colour");
    json::Value filaments = json::Value::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        json::Value f = json::Value::object();
        f["index"] = i;
        f["settings_id"] = ids[i];
        f["filament_type"] = element_or_null(types, i);
        f["vendor"] = element_or_null(vendors, i);
        f["colour"] = element_or_null(colours, i);
        filaments.push_back(std::move(f));
    }
    const bool painted = converter::is_painted_model(names, static_cast<int>(ids.size()));
    const json::Value& mixed = list_of(settings, "filament_is_mixed");
    const bool colour_mixed = std::any_of(mixed.begin(), mixed.end(), [](const json::Value& v) {
        return v.is_string() && v.get_ref<const std::string&>() == "1";
    });

    json::Value source_slicer;
    if (already_converted) {
        source_slicer = nullptr;
    } else if (detected) {
        source_slicer = *detected;
    } else if (text::starts_with(text::lower(printer), "bambu lab")) {
        source_slicer = nullptr;
    } else {
        source_slicer = printer.empty() ? "Unknown slicer" : printer;
    }

    const json::Value layer_height = value_or_null(settings, "layer_height");
    const json::Value print_settings_id = value_or_null(settings, "print_settings_id");
    log::info("plyv", text::printf("SUGGEST  file=%s  layer_height=%s  print_settings_id=%s  printer=%s  "
                                   "already_converted=%s  filaments=%zu  painted=%s  -> %s",
                                   filename.c_str(), shown(layer_height).c_str(), shown(print_settings_id).c_str(),
                                   printer.c_str(), already_converted ? "True" : "False", ids.size(),
                                   painted ? "True" : "False", suggested->display_name.c_str()));

    json::Value body = json::Value::object();
    body["profile_id"] = suggested->id;
    body["display_name"] = suggested->display_name;
    body["source_printer"] = printer;
    body["already_converted"] = already_converted;
    body["filaments"] = std::move(filaments);
    body["is_painted_model"] = painted;
    body["is_multiplate"] = detail::is_multiplate(model_text);
    body["is_oversized"] = detail::is_oversized(settings);
    body["is_colour_mixed"] = colour_mixed;
    body["source_slicer"] = source_slicer;
    // The first nozzle's diameter, for the Bambu tab to preselect a target with the same nozzle.
    body["nozzle_diameter"] = first_nozzle(settings);
    json::Value matched_on = json::Value::object();
    matched_on["layer_height"] = layer_height;
    matched_on["print_settings_id"] = print_settings_id;
    body["matched_on"] = std::move(matched_on);
    // The conversion that follows names this token instead of sending the file a second time.
    cleanup.keep();
    if (service.shared_outputs) {
        // Behind a balancer the conversion may reach another server: the kept upload goes where all can read it.
        auto publish = [&service, &job_id, &source] { return service.shared_outputs->publish(job_id, source); };
        try {
            co_await run_blocking(service.workers, std::move(publish));
        } catch (const std::exception& e) {
            log::warning("plyv", "kept upload " + job_id + " stays on this server: " + e.what());
        }
    }
    body["upload_token"] = job_id;
    co_return Response::json(body);
}

}  // namespace plyv::service

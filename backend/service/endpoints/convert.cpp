// Conversion endpoints: a project and its options in, the converted archive's job and report out, then its download.
// GCC 12 wrongly reports asio's sized delete of coroutine frames as mismatched with their allocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "backend/converter/converter.hpp"
#include "backend/converter/output_name.hpp"
#include "backend/report/diff_reporter.hpp"
#include "backend/profiles/profile_catalogue.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/project/project_facts.hpp"
#include "backend/converter/request_options.hpp"
#include "backend/rules/rules_engine.hpp"
#include "backend/service/endpoints/endpoints.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/limits.hpp"
#include "backend/service/safe_io.hpp"
#include "backend/service/telemetry.hpp"
#include "backend/stages/swap_pauses.hpp"
#include "backend/writer/archive_writer.hpp"
#include "backend/support/log.hpp"
#include "backend/support/text.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

using converter::Target;

// The form of both conversion endpoints, as posted; the Bambu form has no slot map.
struct ConversionForm {
    // Either the file itself or the token of the upload a suggestion kept.
    const FilePart* file = nullptr;
    std::string upload_token;
    std::string reference_profile;
    bool apply_rules = true;
    bool clamp_speeds = true;
    bool preserve_color_painting = true;
    std::string advanced_overrides;
    std::string slot_map;
    bool insert_swap_pauses = false;
};

// Every field is validated (422) before any of them is acted on.
ConversionForm read_conversion_form(const Form& form, Target target) {
    ConversionForm f;
    f.upload_token = form.text_or("upload_token", "");
    if (f.upload_token.empty() || form.files.count("file")) f.file = &form.required_file("file");
    f.reference_profile = form.required_text("reference_profile");
    f.apply_rules = form.boolean_or("apply_rules", true);
    f.clamp_speeds = form.boolean_or("clamp_speeds", true);
    f.preserve_color_painting = form.boolean_or("preserve_color_painting", true);
    f.advanced_overrides = form.text_or("advanced_overrides", "{}");
    if (target == Target::U1) f.slot_map = form.text_or("slot_map", "{}");
    // Plain text, not a boolean field: only "true" in any case turns pauses on.
    f.insert_swap_pauses = text::lower(form.text_or("insert_swap_pauses", "false")) == "true";
    return f;
}

// The request's options as the caller passed them, kept with a retained failure.
json::Value request_meta(const ConversionSettings& settings, Target target) {
    json::Value meta = json::Value::object();
    meta["apply_rules"] = settings.apply_rules;
    meta["clamp_speeds"] = settings.clamp_speeds;
    meta["preserve_color_painting"] = settings.preserve_color_painting;
    if (target == Target::U1) {
        json::Value slots = json::Value::object();
        for (const auto& [slot, toolhead] : settings.slot_map) slots[std::to_string(slot)] = toolhead;
        meta["slot_map"] = slots;
    }
    meta["insert_swap_pauses"] = settings.insert_swap_pauses;
    return meta;
}

// What telemetry learns about the upload before converting it: only the archive's directory and its settings
// member are read, never the model. An archive that cannot be opened gives the facts of an empty project; the
// conversion then fails on it with the reader's own message.
struct UploadFacts {
    double file_size_kb = 0;
    project::ProjectFacts project;
};

UploadFacts upload_facts(const SourceProject* source, std::uint64_t size_bytes) {
    UploadFacts facts{static_cast<double>(size_bytes) / 1024.0, {}};
    if (source) facts.project = project::document_facts(*source);
    return facts;
}

// The upload opened once for its facts and its conversion; nothing when it is no archive.
std::shared_ptr<const SourceProject> open_upload(const fs::path& upload) {
    try {
        return std::make_shared<const SourceProject>(upload.string());
    } catch (const std::exception&) {
        return nullptr;
    }
}

telemetry::ConversionRecord base_record(const ConversionForm& form, const UploadFacts& facts, double duration_ms) {
    telemetry::ConversionRecord r;
    r.profile = form.reference_profile;
    r.duration_ms = duration_ms;
    r.file_size_kb = facts.file_size_kb;
    r.is_painted = facts.project.painted;
    r.has_vlh = facts.project.variable_layer_height;
    r.source_printer = facts.project.printer_model.value_or("unknown");
    r.already_converted = facts.project.already_converted;
    return r;
}

// A failure of the server's own data (rules, bundled profiles), not of the upload: logged, answered 500.
[[noreturn]] void fail_on_server_data(const std::string& what, const std::exception& e) {
    log::error("plyv", what + "\n" + detail::error_type_name(e) + ": " + e.what());
    throw HttpError(500, detail::public_error(e));
}

// Every refusal of a conversion request as its HTTP answer: bad options 400, unknown profile 404, an upload the
// readers refuse 400, anything else 500 (logged).
[[noreturn]] void answer_refusal(const std::exception& e) {
    if (dynamic_cast<const RequestOptionError*>(&e)) throw HttpError(400, e.what());
    if (dynamic_cast<const ProfileNotFoundError*>(&e)) throw HttpError(404, e.what());
    if (dynamic_cast<const ProfileLoadError*>(&e)) throw HttpError(400, detail::public_error(e));
    // What the upload itself gets wrong is the client's to fix: a 400 with the reader's message.
    if (dynamic_cast<const SwapPlanError*>(&e) || dynamic_cast<const converter::detail::MemberEncodingError*>(&e)) {
        throw HttpError(400, text::trim(e.what()));
    }
    log::error("plyv", "conversion failed\n" + detail::error_type_name(e) + ": " + e.what());
    if (is_out_of_space(e)) throw disk_full_error();
    throw HttpError(500, detail::public_error(e));
}

ConversionSettings conversion_settings(const ConversionForm& form, Target target) {
    ConversionSettings settings;
    settings.advanced_overrides = parse_advanced_overrides(form.advanced_overrides);
    if (target == Target::U1) settings.slot_map = parse_slot_map(form.slot_map);
    settings.apply_rules = form.apply_rules;
    settings.clamp_speeds = form.clamp_speeds;
    settings.preserve_color_painting = form.preserve_color_painting;
    settings.insert_swap_pauses = form.insert_swap_pauses;
    return settings;
}

ProfileDescriptor target_profile(const Service& service, const std::string& requested, Target target) {
    const auto& dirs = service.settings;
    return target == Target::U1
               ? resolve_profile(requested, dirs.profiles_dir.string(), dirs.user_profiles_dir.string())
               : resolve_profile(requested, dirs.bambu_profiles_dir.string());
}

// The Bambu tab retargets projects saved for a Bambu Lab printer; anything else goes to the U1 tab.
constexpr const char* NOT_A_BAMBU_PROJECT =
    "not a Bambu Lab project: the Bambu tab only retargets projects made for a Bambu Lab printer; convert this one for the U1";

// An Orca-family settings member naming a Bambu Lab printer. A source that cannot be read is left to the
// conversion, which refuses it with the reader's own message.
bool is_bambu_project(const fs::path& source) {
    try {
        auto [settings, detected] = read_source_settings(source.string());
        if (detected) return false;
        auto it = settings.find("printer_model");
        return it != settings.end() && it->is_string() && text::starts_with(text::lower(it->get<std::string>()), "bambu lab");
    } catch (const std::exception&) {
        return true;
    }
}

std::vector<RuleDefinition> load_conversion_rules(const Service& service) {
    try {
        return load_rules(service.settings.rules_dir);
    } catch (const std::exception& e) {
        fail_on_server_data("cannot load rules", e);  // the message names the rule file to fix
    }
}

asio::awaitable<Response> convert_upload(Service& service, RequestPtr request, Target target) {
    const std::string endpoint = target == Target::U1 ? "/api/convert" : "/api/convert-bambu";
    const Form form_fields = co_await detail::parse_form_off_loop(service, request);
    const ConversionForm form = read_conversion_form(form_fields, target);

    const std::string filename = form.file ? sanitize_upload_filename(form.file->filename) : std::string();
    ConversionSettings settings;
    ProfileDescriptor profile;
    try {
        // A large overrides document takes a while to parse: on a worker, so the event loop keeps answering.
        settings = co_await run_blocking(service.workers, [&form, target] { return conversion_settings(form, target); });
        profile = target_profile(service, form.reference_profile, target);
        settings.reference_profile = profile.id;
    } catch (const std::exception& e) {
        answer_refusal(e);
    }
    std::string download_name;
    try {
        download_name = converter::output_name(filename, target, profile);
    } catch (const std::exception& e) {
        fail_on_server_data("cannot read Bambu profile " + profile.path, e);
    }
    // The upload (or the one kept under its token), then the output beside it.
    const WorkArea::Reservation space = detail::reserve_work_space(service, *request, 2);
    const std::string job_id = new_job_id();
    const fs::path workdir = service.jobs.create_workdir(job_id);
    detail::WorkdirGuard unused_workdir(workdir);
    fs::path source;
    std::uint64_t size_bytes = 0;
    if (form.file) {
        source = workdir / filename;
        size_bytes = co_await detail::save_checked_upload_off_loop(service, *form.file, source);
    } else {
        source = detail::reuse_kept_upload(service, form.upload_token, workdir);
        size_bytes = fs::file_size(source);
    }
    if (target == Target::Bambu && !is_bambu_project(source)) throw HttpError(400, NOT_A_BAMBU_PROJECT);
    unused_workdir.keep();
    // A kept upload brings its own name.
    if (!form.file) download_name = converter::output_name(source.filename().string(), target, profile);
    const fs::path output = workdir / download_name;

    converter::ConvertArgs args;
    args.source_path = source.string();
    args.reference_path = profile.path;
    args.output_path = output.string();
    args.settings = settings;
    args.rules = load_conversion_rules(service);
    args.preserve_bambu_metadata = target == Target::Bambu;

    const bool recorded = target == Target::U1;
    if (recorded) args.source_project = open_upload(source);
    const UploadFacts facts = recorded ? upload_facts(args.source_project.get(), size_bytes) : UploadFacts{};
    // The measured time includes the wait for a slot.
    const auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };

    converter::ConversionResult result;
    std::exception_ptr failure;
    {
        SlotPermit permit;
        try {
            permit = co_await service.slots.conversion_slot();
        } catch (const HttpError&) {
            detail::remove_workdir(workdir);  // a busy refusal keeps nothing
            throw;
        }
        if (request->client_left()) {
            // Nobody would read the answer: the slot goes to the next client at once.
            detail::remove_workdir(workdir);
            log::info("plyv", "conversion dropped: client left  file=" + filename);
            co_return Response::error(499, "client gone");
        }
        try {
            // By reference: the arguments live in this frame until the conversion ends.
            result = co_await run_blocking(service.workers, [&args] { return converter::convert(args); });
        } catch (...) {
            failure = std::current_exception();
        }
        permit.release();
    }

    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            service.jobs.retain_failed_workdir(FailedWork{job_id, workdir, endpoint, source.filename().string(),
                                                          profile.id, e.what(), detail::error_type_name(e),
                                                          request_meta(settings, target)});
            if (recorded) {
                auto r = base_record(form, facts, elapsed_ms());
                r.status = "error";
                r.error_reason = dynamic_cast<const ProfileLoadError*>(&e)  ? "profile_load_error"
                                 : dynamic_cast<const SwapPlanError*>(&e) ? "swap_plan_error"
                                 : dynamic_cast<const converter::detail::MemberEncodingError*>(&e)
                                     ? "member_encoding_error"
                                     : text::lower(detail::error_type_name(e));
                telemetry::record_conversion(r);
            }
            answer_refusal(e);
        }
    }

    const json::Value counts = result.diff.counts();
    if (recorded) {
        auto r = base_record(form, facts, elapsed_ms());
        r.status = "success";
        r.keys_dropped = counts["keys_dropped"].get<std::int64_t>();
        r.rules_matched = counts["rules_matched"].get<std::int64_t>();
        r.n_slots = static_cast<std::int64_t>(facts.project.filament_count);
        r.swap_pauses_requested = settings.insert_swap_pauses;
        r.swap_pauses_inserted = counts["swap_instructions"].get<std::int64_t>();
        r.swap_pauses_skipped = result.diff.swap_pauses_skipped_painted;
        telemetry::record_conversion(r);
    }
    json::Value diff = json::Value::object();
    diff["report"] = to_json(result.diff);
    diff["sections"] = summarise(result.diff);
    diff["counts"] = counts;
    service.job_store.register_job(job_id, output);

    json::Value body = json::Value::object();
    body["job_id"] = job_id;
    body["download_name"] = download_name;
    body["diff"] = std::move(diff);
    co_return Response::json(body);
}

}  // namespace

asio::awaitable<Response> api_convert(Service& service, RequestPtr request) {
    return convert_upload(service, std::move(request), Target::U1);
}

asio::awaitable<Response> api_convert_bambu(Service& service, RequestPtr request) {
    return convert_upload(service, std::move(request), Target::Bambu);
}

Response api_download(const Service& service, const Request& request) {
    auto job = service.job_store.get_job(request.param("job_id"));
    if (!job) throw HttpError(404, "job expired or not found");
    std::error_code ec;
    if (!fs::is_regular_file(job->output_path, ec)) throw HttpError(410, "output file was cleaned up");
    return Response::file_download(job->output_path, "application/octet-stream", job->output_path.filename().string());
}

}  // namespace plyv::service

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
#include "backend/service/metrics.hpp"
#include "backend/service/safe_io.hpp"
#include "backend/service/telemetry.hpp"
#include "backend/stages/filament_slots.hpp"
#include "backend/stages/swap_pauses.hpp"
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
    f.advanced_overrides = form.text_or("advanced_overrides", "{}");
    if (target == Target::U1) f.slot_map = form.text_or("slot_map", "{}");
    // Plain text, not a boolean field: only "true" in any case turns pauses on.
    f.insert_swap_pauses = text::lower(form.text_or("insert_swap_pauses", "false")) == "true";
    return f;
}

// The request's options as the caller passed them, kept with a retained failure.
json::Value request_meta(const stages::ConversionSettings& settings, Target target) {
    json::Value meta = json::Value::object();
    meta["apply_rules"] = settings.apply_rules;
    meta["clamp_speeds"] = settings.clamp_speeds;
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

UploadFacts upload_facts(const project::SourceProject* source, std::uint64_t size_bytes) {
    UploadFacts facts{static_cast<double>(size_bytes) / 1024.0, {}};
    if (source) facts.project = project::document_facts(*source);
    return facts;
}

// The upload opened once for its facts and its conversion; nothing when it is no archive.
std::shared_ptr<const project::SourceProject> open_upload(const fs::path& upload) {
    try {
        return std::make_shared<const project::SourceProject>(upload.string());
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

// A failure of the server's own data (rules, bundled profiles), not of the upload: logged, answered as server data.
[[noreturn]] void fail_on_server_data(const std::string& what, const std::exception& e) {
    log::error("plyv", what + "\n" + detail::error_type_name(e) + ": " + e.what());
    Refusal refusal = detail::public_refusal(e);
    refusal.kind = RefusalKind::server_data;
    throw refusal;
}

// A failed conversion request as its answer: a refusal goes as it is (its kind sets the status); anything else
// is the server's failure, logged and answered without its text.
[[noreturn]] void answer_refusal(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Refusal& refusal) {
        if (refusal.kind == RefusalKind::server_data) {
            log::error("plyv", "conversion failed\n" + detail::error_type_name(refusal) + ": " + refusal.what());
        }
        throw;
    } catch (const std::exception& e) {
        log::error("plyv", "conversion failed\n" + detail::error_type_name(e) + ": " + e.what());
        if (is_out_of_space(e)) throw disk_full_error();
        throw detail::public_refusal(e);
    }
}

// The telemetry reason of a failure: the refusal's code, else the exception's type.
std::string failure_reason(const std::exception& e) {
    if (const auto* refusal = dynamic_cast<const Refusal*>(&e)) return refusal->code;
    return text::lower(detail::error_type_name(e));
}

stages::ConversionSettings conversion_settings(const ConversionForm& form, Target target) {
    stages::ConversionSettings settings;
    settings.advanced_overrides = converter::parse_advanced_overrides(form.advanced_overrides);
    if (target == Target::U1) settings.slot_map = converter::parse_slot_map(form.slot_map);
    settings.apply_rules = form.apply_rules;
    settings.clamp_speeds = form.clamp_speeds;
    settings.insert_swap_pauses = form.insert_swap_pauses;
    return settings;
}

profiles::ProfileDescriptor target_profile(const Service& service, const std::string& requested, Target target) {
    const auto& dirs = service.settings;
    return target == Target::U1
               ? profiles::resolve_profile(requested, dirs.profiles_dir.string(), dirs.user_profiles_dir.string())
               : profiles::resolve_profile(requested, dirs.bambu_profiles_dir.string());
}

// An Orca-family settings member naming a Bambu Lab printer. A source that cannot be read is left to the
// conversion, which refuses it with the reader's own message.
bool is_bambu_project(const project::SourceProject* source) {
    if (!source) return true;
    try {
        const auto& [settings, detected] = source->settings();
        if (detected) return false;
        auto it = settings.find("printer_model");
        return it != settings.end() && it->is_string() && text::starts_with(text::lower(it->get<std::string>()), "bambu lab");
    } catch (const std::exception&) {
        return true;
    }
}

std::vector<rules::RuleDefinition> load_conversion_rules(const Service& service) {
    try {
        return rules::load_rules(service.settings.rules_dir);
    } catch (const std::exception& e) {
        fail_on_server_data("cannot load rules", e);  // the message names the rule file to fix
    }
}

// One conversion request from its form to its answer. Every step that reads or writes files, parses documents
// or builds the report runs on a worker; the event loop only waits for a slot in between, so that it keeps
// answering other clients (health checks included) however large the projects are.
struct Conversion {
    Conversion(Target to, ConversionForm posted) : target(to), form(std::move(posted)) {}

    Target target;
    ConversionForm form;
    Language language = Language::fr;  // the reader's: report texts and refusals are worded in it
    std::string endpoint = target == Target::U1 ? "/api/convert" : "/api/convert-bambu";
    std::string filename;
    stages::ConversionSettings settings;
    profiles::ProfileDescriptor profile;
    std::string download_name;
    WorkArea::Reservation space;
    std::string job_id;
    fs::path workdir;
    fs::path source;
    fs::path output;
    converter::ConvertArgs args;
    std::uint64_t memory = 0;  // expected at the peak, for admission
    bool recorded = target == Target::U1;
    UploadFacts facts;
    std::chrono::steady_clock::time_point started;

    double elapsed_ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
};

// The form's options, the profile, the work folder with the upload in it, the rules and the opened source.
void prepare(Service& service, const Request& request, Conversion& c) {
    c.filename = c.form.file ? sanitize_upload_filename(c.form.file->filename) : std::string();
    try {
        c.settings = conversion_settings(c.form, c.target);
        c.profile = target_profile(service, c.form.reference_profile, c.target);
        c.settings.reference_profile = c.profile.id;
    } catch (const std::exception&) {
        answer_refusal(std::current_exception());
    }
    try {
        c.download_name = converter::output_name(c.filename, c.target, c.profile);
    } catch (const std::exception& e) {
        fail_on_server_data("cannot read Bambu profile " + c.profile.path, e);
    }
    // The upload (or the one kept under its token), then the output beside it.
    c.space = detail::reserve_work_space(service, request, 2);
    c.job_id = new_job_id();
    c.workdir = service.jobs.create_workdir(c.job_id);
    detail::WorkdirGuard unused_workdir(c.workdir);
    std::uint64_t size_bytes = 0;
    if (c.form.file) {
        c.source = c.workdir / c.filename;
        size_bytes = detail::save_checked_upload(service, *c.form.file, c.source);
    } else {
        c.source = detail::reuse_kept_upload(service, c.form.upload_token, c.workdir);
        size_bytes = fs::file_size(c.source);
    }
    // Opened once, for the Bambu check, the facts and the conversion.
    c.args.source_project = open_upload(c.source);
    if (c.target == Target::Bambu && !is_bambu_project(c.args.source_project.get())) {
        throw HttpError(RefusalKind::bad_input, "not-a-bambu-project");
    }
    if (c.target == Target::U1 && !c.settings.slot_map.empty() && c.args.source_project) {
        // The conversion's own refusal of a map naming a filament the project lacks, before any work is kept.
        std::optional<std::size_t> filaments;
        try {
            filaments = json::list_size(c.args.source_project->settings().first, "filament_settings_id");
        } catch (const std::exception&) {
            // an unreadable project: the conversion refuses it with the reader's message
        }
        if (filaments) {
            stages::check_slot_map_fits(c.settings.slot_map, static_cast<int>(*filaments), c.source.filename().string());
        }
    }
    unused_workdir.keep();
    // A kept upload brings its own name.
    if (!c.form.file) c.download_name = converter::output_name(c.source.filename().string(), c.target, c.profile);

    c.args.source_path = c.source.string();
    c.args.reference_path = c.profile.path;
    c.output = c.workdir / c.download_name;
    c.args.output_path = c.output.string();
    c.args.settings = c.settings;
    c.args.rules = load_conversion_rules(service);
    c.args.preserve_bambu_metadata = c.target == Target::Bambu;
    if (c.recorded) c.facts = upload_facts(c.args.source_project.get(), size_bytes);
}

// A failed conversion: its work folder retained for the operator, the failure counted, the refusal answered.
[[noreturn]] void refuse_failed(Service& service, Conversion& c, std::exception_ptr failure) {
    c.args = {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        service.jobs.retain_failed_workdir(FailedWork{c.job_id, c.workdir, c.endpoint, c.source.filename().string(),
                                                      c.profile.id, e.what(), detail::error_type_name(e),
                                                      request_meta(c.settings, c.target)});
        if (c.recorded) {
            auto r = base_record(c.form, c.facts, c.elapsed_ms());
            r.status = "error";
            r.error_reason = failure_reason(e);
            telemetry::record_conversion(r);
        }
        answer_refusal(failure);
    }
}

// The conversion itself, then the job registered and the answer built, report and all.
Response convert_and_answer(Service& service, Conversion& c) {
    converter::ConversionResult result;
    const auto converting = std::chrono::steady_clock::now();
    try {
        result = converter::convert(c.args);
    } catch (...) {
        refuse_failed(service, c, std::current_exception());
    }
    {
        std::error_code ec;
        const auto bytes_in = fs::file_size(c.source, ec);
        const auto bytes_out = fs::file_size(c.output, ec);
        metrics::conversion_done(c.target == Target::U1 ? "u1" : "bambu",
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - converting).count(),
                                 ec ? 0 : bytes_in, ec ? 0 : bytes_out);
    }
    // The opened source and its parsed documents go here, not on the event loop.
    c.args = {};
    const json::Value counts = result.diff.counts();
    if (c.recorded) {
        auto r = base_record(c.form, c.facts, c.elapsed_ms());
        r.status = "success";
        r.keys_dropped = counts["keys_dropped"].get<std::int64_t>();
        r.rules_matched = counts["rules_matched"].get<std::int64_t>();
        r.n_slots = static_cast<std::int64_t>(c.facts.project.filament_count);
        r.swap_pauses_requested = c.settings.insert_swap_pauses;
        r.swap_pauses_inserted = counts["swap_instructions"].get<std::int64_t>();
        r.swap_pauses_skipped = result.diff.swap_pauses_skipped_painted;
        telemetry::record_conversion(r);
    }
    json::Value diff = json::Value::object();
    diff["report"] = to_json(result.diff);
    diff["sections"] = report::summarise(result.diff);
    diff["counts"] = counts;
    service.job_store.register_job(c.job_id, c.output);

    json::Value body = json::Value::object();
    body["job_id"] = c.job_id;
    body["download_name"] = c.download_name;
    body["diff"] = std::move(diff);
    return Response::json(body);
}

asio::awaitable<Response> convert_upload(Service& service, RequestPtr request, Target target) {
    const auto taking = std::chrono::steady_clock::now();
    const Form form_fields = co_await detail::parse_form_off_loop(service, request);
    auto c = std::make_shared<Conversion>(target, read_conversion_form(form_fields, target));
    c->language = request_language(*request);
    auto prepare_work = [&service, request, c] {
        LanguageScope scope(c->language);
        prepare(service, *request, *c);
        c->memory = estimated_conversion_memory(c->args.source_path);
    };
    co_await run_blocking(service.workers, std::move(prepare_work));
    // The measured time includes the wait for a slot.
    c->started = std::chrono::steady_clock::now();
    {
        std::error_code ec;
        const auto saved = fs::file_size(c->source, ec);
        metrics::upload_taken(c->endpoint, std::chrono::duration<double>(c->started - taking).count(), ec ? 0 : saved);
    }

    // Whatever ends the request before the conversion: the work folder goes, off the loop.
    auto drop_work = [c] {
        detail::remove_workdir(c->workdir);
        c->args = {};
    };
    SlotPermit permit;
    std::exception_ptr busy;
    try {
        permit = co_await service.slots.conversion_slot(c->memory);
    } catch (const HttpError&) {
        busy = std::current_exception();  // a busy refusal keeps nothing
    }
    metrics::queue_waited(std::chrono::duration<double>(std::chrono::steady_clock::now() - c->started).count());
    if (busy) {
        co_await run_blocking(service.workers, drop_work);
        std::rethrow_exception(busy);
    }
    if (request->client_left()) {
        // Nobody would read the answer: the slot goes to the next client at once.
        permit.release();
        co_await run_blocking(service.workers, drop_work);
        log::info("plyv", "conversion dropped: client left  file=" + c->filename);
        co_return Response::error(499, "client gone", "client-gone");
    }
    auto convert_work = [&service, c] {
        LanguageScope scope(c->language);
        return convert_and_answer(service, *c);
    };
    std::exception_ptr failure;
    Response response;
    try {
        response = co_await run_blocking(service.workers, std::move(convert_work));
    } catch (...) {
        failure = std::current_exception();
    }
    permit.release();
    if (failure) std::rethrow_exception(failure);
    co_return response;
}

// The answer of one conversion request counted by its outcome, whether it came back or was thrown.
asio::awaitable<Response> counted_conversion(Service& service, RequestPtr request, Target target) {
    const auto started = std::chrono::steady_clock::now();
    const char* mode = target == Target::U1 ? "u1" : "bambu";
    std::exception_ptr error;
    Response response;
    try {
        response = co_await convert_upload(service, std::move(request), target);
    } catch (...) {
        error = std::current_exception();
    }
    int status = response.status;
    if (error) {
        try {
            status = response_for_exception(error, Language::en).status;  // only its status: any language
        } catch (...) {
            status = 500;
        }
    }
    metrics::conversion_answered(mode, status, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (error) std::rethrow_exception(error);
    co_return response;
}

}  // namespace

asio::awaitable<Response> api_convert(Service& service, RequestPtr request) {
    return counted_conversion(service, std::move(request), Target::U1);
}

asio::awaitable<Response> api_convert_bambu(Service& service, RequestPtr request) {
    return counted_conversion(service, std::move(request), Target::Bambu);
}

Response api_download(Service& service, const Request& request) {
    auto job = service.job_store.get_job(request.param("job_id"));
    if (!job) throw HttpError(RefusalKind::not_found, "job-not-found");
    std::error_code ec;
    if (!fs::is_regular_file(job->output_path, ec)) throw HttpError(RefusalKind::gone, "output-gone");
    if (const auto size = fs::file_size(job->output_path, ec); !ec) metrics::download_sent(size);
    if (service.settings.delete_after_download) service.job_store.downloaded(request.param("job_id"));
    return Response::file_download(job->output_path, "application/octet-stream", job->output_path.filename().string());
}

}  // namespace plyv::service

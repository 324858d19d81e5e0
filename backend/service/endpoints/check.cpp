// Project check endpoints: an uploaded project's findings against a printer, and the unknown names of settings
// typed in the rule editor or the advanced overrides.
// GCC 12 wrongly reports asio's sized delete of coroutine frames as mismatched with their allocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "backend/check/checker.hpp"
#include "backend/check/printer_choice.hpp"
#include "backend/project/profile_loader.hpp"
#include "backend/service/endpoints/endpoints.hpp"
#include "backend/service/jobs.hpp"
#include "backend/service/limits.hpp"
#include "backend/service/safe_io.hpp"

namespace plyv::service {
namespace {

namespace fs = std::filesystem;

// The braces fill ProfileFolders by position, so the order matters: bundled profiles, then the
// user's, then Bambu's. Swapping two would still compile, as all three are strings.
check::ProfileFolders folders_of(const Service& service) {
    return {service.settings.profiles_dir.string(), service.settings.user_profiles_dir.string(),
            service.settings.bambu_profiles_dir.string()};
}

// Both endpoints pick their printer here. The upload check passes the saved project's path, while
// the key check has no project and passes an empty one.
check::Printer printer_for(const Service& service, const std::optional<std::string>& requested,
                           const std::string& project_path) {
    return check::choose_printer(requested, project_path, folders_of(service));
}

}  // namespace

asio::awaitable<Response> api_check(Service& service, RequestPtr request) {
    const Form form = co_await detail::parse_form_off_loop(service, request);
    const FilePart& file = form.required_file("file");
    const std::string requested = form.text_or("printer", "");
    const std::string filename = sanitize_upload_filename(file.filename);

    // The upload is saved, checked and removed off the event loop; only the wait for a slot happens on it.
    auto workdir = std::make_shared<fs::path>();
    // The reference captures are sound because the coroutine stays suspended until the worker
    // finishes, which keeps form, file and request alive in its frame. The folder's path comes
    // back through the shared workdir, since the return value carries the reservation.
    auto save = [&service, &request, &file, &filename, workdir] {
        // Space is reserved before the folder exists, so a refusal here leaves nothing on disk.
        WorkArea::Reservation space = detail::reserve_work_space(service, *request, 1);
        *workdir = service.jobs.create_workdir(new_job_id());
        detail::save_checked_upload(service, file, *workdir / filename);
        return space;
    };
    // Held until the coroutine ends, so the reserved space outlasts the upload and is given back
    // only after the folder's removal below.
    const WorkArea::Reservation space = co_await run_blocking(service.workers, std::move(save));
    auto remove = [workdir] { detail::remove_workdir(*workdir); };

    const std::optional<std::string> asked = requested.empty() ? std::nullopt : std::optional<std::string>(requested);
    // C++ forbids co_await inside a catch handler, so the failure is stored, the folder removed on
    // a worker, and the exception rethrown afterwards.
    std::exception_ptr failure;
    Response response;
    try {
        // Reading a whole model costs what a conversion costs: it waits for the same slots.
        SlotPermit permit = co_await service.slots.conversion_slot();
        auto work = [&service, &asked, &filename, workdir, language = request_language(*request)] {
            LanguageScope scope(language);  // the check's messages, in the reader's language
            const fs::path source = *workdir / filename;
            const check::Printer printer = printer_for(service, asked, source.string());
            json::Value out = check::to_json(check::check_project(source.string(), printer));
            // Names the printer actually used, which the caller can't know when it asked for none.
            out["printer"] = printer.name;
            out["project"] = filename;
            return Response::json(out);
        };
        response = co_await run_blocking(service.workers, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike. The slot permit ended with the try block, so removal
    // doesn't hold up the next conversion.
    co_await run_blocking(service.workers, std::move(remove));
    if (failure) std::rethrow_exception(failure);
    co_return response;
}

Response api_check_keys(const Service& service, const Request& request) {
    const json::Value body = json_body(request);
    const json::Value* keys = json::find(body, "keys");
    // An absent list and one of the wrong type get the same answer: keys is missing.
    if (!keys || !keys->is_array()) throw RequestValidationError::missing("body", "keys");
    std::vector<std::string> names;
    for (const auto& key : *keys) {
        // One entry that isn't text refuses the whole request, so no partial result is returned.
        if (!key.is_string()) throw RequestValidationError::invalid("body", "keys", "keys are text", "type_error");
        names.push_back(key.get<std::string>());
    }
    const json::Value* printer = json::find(body, "printer");
    // Unlike keys, a bad printer isn't refused: "printer": 5, "printer": "" and no printer at all
    // each give nullopt.
    const std::optional<std::string> asked =
        printer && printer->is_string() && !printer->get<std::string>().empty()
            ? std::optional<std::string>(printer->get<std::string>())
            : std::nullopt;
    const check::Printer target = printer_for(service, asked, "");
    json::Value unknown = json::Value::array();
    for (const auto& f : check::check_setting_names(names, target.settings, "")) {
        const auto near = check::nearest_name(f.evidence.key, target.settings);
        // nearest is null when no similar name was found, so the field is present in each entry.
        unknown.push_back({{"key", f.evidence.key}, {"nearest", near ? json::Value(*near) : json::Value(nullptr)}});
    }
    json::Value out = json::Value::object();
    out["printer"] = target.name;
    out["unknown"] = std::move(unknown);
    return Response::json(out);
}

}  // namespace plyv::service
